/*
 * Implements the fake browser. Commands from the tab list (Navigate, Stop, Refresh and form
 * scripts) are only counted or recorded. The test drives events by calling BeforeNavigate,
 * NewWindow, Hover, Complete or WindowClosing, each of which fills a TBrowserEventArgs and passes
 * it through Raise to the sink the tab list set. Handlers answer in that same args object, so
 * Cancel and NewWindow are read after Raise returns. Alive goes up in the constructor and down in
 * the destructor, for leak checks.
 */
#include "FakeWebBrowser.h"

namespace velm::test {

int TFakeWebBrowser::Alive = 0;

TFakeWebBrowser::TFakeWebBrowser(QWidget* parent) : QWidget(parent) {
  ++Alive;
}

TFakeWebBrowser::~TFakeWebBrowser() {
  --Alive;
}

void TFakeWebBrowser::keyPressEvent(QKeyEvent* event) {
  ++KeysReceived;
  // Accepted, so Qt does not pass the key on to the parent widget.
  event->accept();
}

void TFakeWebBrowser::Navigate(const std::u16string& url, int flags) {
  Navigations.emplace_back(url, flags);
}

TFormScriptResult TFakeWebBrowser::RunScriptInFormWindow(const std::u16string& frameName,
                                                         const std::u16string& fieldName,
                                                         const std::u16string& script) {
  // With no FormScript set, the status is NoForm.
  if (FormScript) return FormScript(frameName, fieldName, script);
  TFormScriptResult result;
  result.Status = TFormScriptStatus::NoForm;
  return result;
}

void TFakeWebBrowser::Raise(TBrowserEventArgs& args) {
  // With no sink attached, the event is dropped and the args keep the values they were built with.
  if (fSink) fSink->BrowserEvent(args);
}

bool TFakeWebBrowser::BeforeNavigate(const std::u16string& url, bool player, bool top) {
  TBrowserEventArgs args(TBrowserEvent::BeforeNavigate2);
  args.Url = url;
  args.UserInitiated = player;
  args.TopLevel = top;
  Raise(args);
  return args.Cancel;
}

IWebBrowser* TFakeWebBrowser::NewWindow(bool* cancelled, bool player, const std::u16string& url) {
  TBrowserEventArgs args(TBrowserEvent::NewWindow2);
  args.UserInitiated = player;
  args.Url = url;
  Raise(args);
  if (cancelled) *cancelled = args.Cancel;
  // A cancelled window gives null even if a handler filled NewWindow.
  return args.Cancel ? nullptr : args.NewWindow;
}

void TFakeWebBrowser::Hover(const std::u16string& statusText) {
  TBrowserEventArgs args(TBrowserEvent::StatusTextChange);
  args.Text = statusText;
  Raise(args);
}

void TFakeWebBrowser::Complete(const std::u16string& url, const std::u16string& title, bool html) {
  // The state, address and title are set before either event is raised. Handlers that query
  // ReadyState or LocationURL during NavigateComplete2 therefore already see the finished load.
  State = kReadyStateComplete;
  Location = url;
  Title = title;
  Html = html;
  TBrowserEventArgs nav(TBrowserEvent::NavigateComplete2);
  nav.Url = url;
  Raise(nav);
  TBrowserEventArgs doc(TBrowserEvent::DocumentComplete);
  doc.Url = url;
  Raise(doc);
}

void TFakeWebBrowser::WindowClosing() {
  TBrowserEventArgs args(TBrowserEvent::WindowClosing);
  Raise(args);
}

}  // namespace velm::test
