/*
 * Hands one browser event to the plug-ins that take it. CallPluginEvent picks the entry for the
 * event's kind from one plug-in's C table and the deliver routine for that entry's form. Each
 * routine turns the event's fields into C values (wide strings, variants, 16-bit flags, plug-in
 * object handles), calls the entry, and writes back what the plug-in may change: Cancel and
 * NewWindow. DispatchPluginEvent runs this over all tables in order and checks before each one
 * whether the tab has closed.
 */
#include "plugins/PluginEvent.h"

#include <stdexcept>

#include "common/Debug.h"
#include "platform/Encoding.h"

namespace velm {

namespace {

// A 16-bit flag passed by address; the plug-in sees the tab's decision and may change it.
class TFlag {
 public:
  // The plug-in starts from the tab's current decision. The destructor copies its answer back, so
  // the bool changes only when the TFlag leaves scope, after CallPlugin has returned.
  explicit TFlag(bool& value) : fValue(value), fFlag(ToVelmBool(value)) {}
  ~TFlag() { fValue = FromVelmBool(fFlag); }
  TFlag(const TFlag&) = delete;
  TFlag& operator=(const TFlag&) = delete;
  VelmBool* Ptr() { return &fFlag; }

 private:
  bool& fValue;
  VelmBool fFlag;
};

// Events of the top-level document name the browser object as their source; events of an inner
// frame name the frame.
VelmObject SourceOf(const TBrowserEventArgs& args, const TPluginPageObjects& objects) {
  return args.TopLevel ? objects.Browser : objects.Frame;
}

// NewWindow2: the window handed back. The tab's own choice stays unless the plug-in cleared it
// (no window) or named another of the client's browsers.
void TakeNewWindow(TBrowserEventArgs& args, VelmObject before, VelmObject after,
                   const TPluginPageObjects& objects) {
  // An unchanged handle keeps the tab's own window, whatever it was.
  if (after == before) return;
  if (!after) {
    args.NewWindow = nullptr;
    return;
  }
  // A handle that BrowserOfHandle does not map, or no mapper at all, leaves args.NewWindow as it
  // was.
  if (IWebBrowser* browser = objects.BrowserOfHandle ? objects.BrowserOfHandle(after) : nullptr)
    args.NewWindow = browser;
}

// How each kind of event hands its values to a plug-in: one routine per form of the event table
// (web/WebBrowser.h), typed by the C record's entry, so a row that names the wrong form for its
// entry does not compile.
namespace deliver {

using TArgs = TBrowserEventArgs;
using TObjects = TPluginPageObjects;

void Text(void (*entry)(TBrowserPage*, VelmWideString), TBrowserPage* p, TArgs& a,
          const TObjects&) {
  // The converted text is a local, so the pointer from Get() stays valid for the whole call.
  TWideString text(a.Text);
  CallPlugin(entry, p, text.Get());
}

void Progress(void (*entry)(TBrowserPage*, int32_t, int32_t), TBrowserPage* p, TArgs& a,
              const TObjects&) {
  CallPlugin(entry, p, int32_t{a.Progress}, int32_t{a.ProgressMax});
}

void Command(void (*entry)(TBrowserPage*, int32_t, VelmBool), TBrowserPage* p, TArgs& a,
             const TObjects&) {
  CallPlugin(entry, p, int32_t{a.Command}, ToVelmBool(a.Enable));
}

void Nothing(void (*entry)(TBrowserPage*), TBrowserPage* p, TArgs&, const TObjects&) {
  CallPlugin(entry, p);
}

void Navigation(void (*entry)(TBrowserPage*, VelmObject, VelmVariant*, VelmVariant*, VelmVariant*,
                              VelmVariant*, VelmVariant*, VelmBool*),
                TBrowserPage* p, TArgs& a, const TObjects& objects) {
  TVariant url, flags, target, postData, headers;
  url.String(a.Url);
  flags.Int(a.Flags);
  target.String(a.TargetFrameName);
  // Only the post data is converted from UTF-8; the other strings go into their variants as
  // stored.
  postData.String(Utf8ToUtf16(a.PostData));
  headers.String(a.Headers);
  // Declared last, so its write-back into a.Cancel happens at the end of the function, after the
  // call.
  TFlag cancel(a.Cancel);
  CallPlugin(entry, p, SourceOf(a, objects), url.Ptr(), flags.Ptr(), target.Ptr(), postData.Ptr(),
             headers.Ptr(), cancel.Ptr());
}

void NewWindow(void (*entry)(TBrowserPage*, VelmObject*, VelmBool*), TBrowserPage* p, TArgs& a,
               const TObjects& objects) {
  const VelmObject before = ToPluginObject(a.NewWindow);
  VelmObject window = before;
  {
    TFlag cancel(a.Cancel);
    CallPlugin(entry, p, &window, cancel.Ptr());
  }
  TakeNewWindow(a, before, window, objects);
}

void Address(void (*entry)(TBrowserPage*, VelmObject, VelmVariant*), TBrowserPage* p, TArgs& a,
             const TObjects& objects) {
  TVariant url;
  url.String(a.Url);
  CallPlugin(entry, p, SourceOf(a, objects), url.Ptr());
}

void Flag(void (*entry)(TBrowserPage*, VelmBool), TBrowserPage* p, TArgs& a, const TObjects&) {
  CallPlugin(entry, p, ToVelmBool(a.Flag));
}

void Value(void (*entry)(TBrowserPage*, int32_t), TBrowserPage* p, TArgs& a, const TObjects&) {
  CallPlugin(entry, p, int32_t{a.Value});
}

void Closing(void (*entry)(TBrowserPage*, VelmBool, VelmBool*), TBrowserPage* p, TArgs& a,
             const TObjects&) {
  TFlag cancel(a.Cancel);
  CallPlugin(entry, p, ToVelmBool(a.Flag), cancel.Ptr());
}

void Download(void (*entry)(TBrowserPage*, VelmBool*), TBrowserPage* p, TArgs& a, const TObjects&) {
  TFlag cancel(a.Cancel);
  CallPlugin(entry, p, cancel.Ptr());
}

void Error(void (*entry)(TBrowserPage*, VelmObject, VelmVariant*, VelmVariant*, VelmVariant*,
                         VelmBool*),
           TBrowserPage* p, TArgs& a, const TObjects& objects) {
  TVariant url, frame, status;
  url.String(a.Url);
  frame.String(a.TargetFrameName);
  status.Int(a.StatusCode);
  TFlag cancel(a.Cancel);
  CallPlugin(entry, p, SourceOf(a, objects), url.Ptr(), frame.Ptr(), status.Ptr(), cancel.Ptr());
}

void PageStatus(void (*entry)(TBrowserPage*, VelmObject, VelmVariant*, VelmVariant*),
                TBrowserPage* p, TArgs& a, const TObjects& objects) {
  TVariant number, done;
  number.Int(a.PageNumber);
  done.Bool(a.Done);
  CallPlugin(entry, p, SourceOf(a, objects), number.Ptr(), done.Ptr());
}

}  // namespace deliver

}  // namespace

bool CallPluginEvent(const ::TBrowserPageEvents& table, TBrowserPage& page, TBrowserEventArgs& args,
                     const TPluginPageObjects& objects) {
  // Each event listed in VELM_BROWSER_EVENTS becomes one case. The macro row names both the table
  // entry and the deliver routine, and the entry's type must match that routine's first parameter.
  switch (args.Kind) {
#define VELM_DELIVER_EVENT(name, values)               \
  case TBrowserEvent::name:                            \
    if (!table.name) return false;                     \
    deliver::values(table.name, &page, args, objects); \
    return true;
    VELM_BROWSER_EVENTS(VELM_DELIVER_EVENT)
#undef VELM_DELIVER_EVENT
  }
  // A kind outside the listed events reaches here and delivers nothing.
  return false;
}

void DispatchPluginEvent(const TPluginEventTables& tables, TBrowserPage& page,
                         TBrowserEventArgs& args, const TPluginPageObjects& objects,
                         const std::function<bool()>& tabClosed) {
  // By position, looking again before each plug-in: one may close the tab, which ends the tab's
  // events and empties its tables.
  for (std::size_t i = 0; i < tables.size() && !(tabClosed && tabClosed()); ++i) {
    // A throwing plug-in is logged when Debug exists and skipped silently otherwise. The loop goes
    // on to the next table with the same args, including any Cancel the earlier plug-ins set.
    try {
      CallPluginEvent(tables[i], page, args, objects);
    } catch (const std::exception& e) {
      if (Debug) Debug->LogException(e);
    } catch (...) {
      if (Debug) Debug->LogException(std::runtime_error("unknown error in a plug-in"));
    }
  }
}

}  // namespace velm
