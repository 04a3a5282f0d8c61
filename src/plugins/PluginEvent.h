// A browser event on its way to the plug-ins: the event's values turned into the plug-in forms
// (wide strings, variants, 16-bit flags, object handles), the plug-in's entry called, and what a
// plug-in may change (Cancel, the new window) taken back.
#pragma once

#include <cstddef>
#include <functional>

#include "plugins/Plugins.h"
#include "web/WebBrowser.h"

namespace velm {

// The C record of velm_plugin.h follows the event table: entry n of TBrowserPageEvents is the
// event numbered n, and there are exactly as many entries as events.
#define VELM_CHECK_EVENT_ENTRY(name, values)                                       \
  static_assert(offsetof(::TBrowserPageEvents, name) ==                            \
                    static_cast<std::size_t>(TBrowserEvent::name) * sizeof(void*), \
                "TBrowserPageEvents: " #name " is not at its number's entry");
VELM_BROWSER_EVENTS(VELM_CHECK_EVENT_ENTRY)
#undef VELM_CHECK_EVENT_ENTRY
static_assert(VELM_BROWSER_PAGE_EVENTS == kBrowserEventCount);
static_assert(sizeof(::TBrowserPageEvents) == kBrowserEventCount * sizeof(void*));

// The objects plug-ins get for one tab.
struct TPluginPageObjects {
  VelmObject Browser = nullptr;  // the tab's browser: pDisp of events about the top document
  VelmObject Frame = nullptr;    // pDisp of events about a frame of it
  // The browser a handle stands for, or none. A plug-in may hand another window back in
  // NewWindow2; only handles of the client's own browsers are taken, anything else is ignored.
  std::function<IWebBrowser*(VelmObject)> BrowserOfHandle;
};

// Calls one plug-in's entry for the event with the tab's page record. False when the plug-in
// left the entry empty. A fault inside the plug-in throws (EExternal).
bool CallPluginEvent(const ::TBrowserPageEvents& table, TBrowserPage& page, TBrowserEventArgs& args,
                     const TPluginPageObjects& objects);

// The dispatch rule of a tab's events, after the tab's own action: every plug-in whose table has
// an entry for the event, in load order; a plug-in that fails is written to the debug log and the
// next one still runs. Once tabClosed says the tab is going away, no further plug-in is called.
void DispatchPluginEvent(const TPluginEventTables& tables, TBrowserPage& page,
                         TBrowserEventArgs& args, const TPluginPageObjects& objects,
                         const std::function<bool()>& tabClosed = nullptr);

}  // namespace velm
