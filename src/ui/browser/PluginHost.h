// The seam between the tabs and the loaded plug-ins. The tabs call OpenPluginPages when a tab's
// browser exists, ClosePluginPages first thing when a tab is destroyed, and run each browser
// event through the host after their own action. The plug-in loader installs an
// IPluginHost that fills these; without one the plug-in table is empty: tabs get no entries and
// nothing is called.
#pragma once

#include "plugins/Plugins.h"
#include "web/WebBrowser.h"

namespace velm {

class TTab;

// A tab's PluginEvents: one event table per loaded plug-in, in load order, each the C record a
// plug-in fills in for the tab (TBrowserPageEvents of velm_plugin.h).
using TPluginEvents = TPluginEventTables;

class IPluginHost {
 public:
  // Sizes events to the loaded plug-ins and lets each, in load order, see the tab and fill its
  // table. Errors of one plug-in are the host's to absorb.
  virtual void OpenPluginPages(TTab& tab, TPluginEvents& events) = 0;
  // Tells every plug-in, in load order, that the tab goes away.
  virtual void ClosePluginPages(TTab& tab) = 0;
  // Runs one of the tab's events, after the tab's own action, through the tab's PluginEvents
  // with the page record the plug-ins got for the tab (DispatchPluginEvent).
  virtual void DispatchEvent(TTab& tab, TBrowserEventArgs& args) = 0;

 protected:
  ~IPluginHost() = default;
};

// The installed host or none. UI thread only.
IPluginHost* PluginHost();
// Installs a host (none: the empty table) and returns the previous one.
IPluginHost* SetPluginHost(IPluginHost* host);

// What the tabs call; with no host installed, events is cleared and nothing else happens.
void OpenPluginPages(TTab& tab, TPluginEvents& events);
void ClosePluginPages(TTab& tab);

}  // namespace velm
