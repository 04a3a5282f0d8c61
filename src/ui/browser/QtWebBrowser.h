// The tab's browser on Qt WebEngine.
//
// Where each event comes from:
//   StatusTextChange   linkHovered (an empty text when the pointer leaves a link)
//   ProgressChange     loadProgress (Progress out of 100)
//   CommandStateChange changed() of the page's Back and Forward actions
//   DownloadBegin      loadStarted
//   DownloadComplete   loadFinished
//   TitleChange        titleChanged
//   BeforeNavigate2    acceptNavigationRequest, for the top document and every frame, also on
//                      redirects; Cancel refuses the navigation. UserInitiated: see below
//   NewWindow2         newWindowRequested, with the address and the engine's own word on
//                      whether the player asked for the window; the content loads in
//                      NewWindow's page
//   NavigateComplete2  urlChanged (the top document)
//   DocumentComplete   loadFinished, once the document's type and title have been read
//   WindowSetLeft/Top/Width/Height  geometryChangeRequested
//   WindowClosing      windowCloseRequested
//   FileDownload       the profile's downloadRequested for this page; a download is never kept
//   NavigateError      loadingChanged with a failed load (StatusCode: the HTTP status, else the
//                      engine's error code)
// OnVisible, WindowSetResizable and UpdatePageStatus have no counterpart and are never raised;
// NavigateComplete2 and DocumentComplete are raised for the top document only.
//
// The engine calls a script's navigation a link click as well, so a navigation counts as the
// player's (UserInitiated) only when it is the client's own load, or a link click or form that
// follows a click or key press the player gave this view within kPlayerInputMs (each press
// stands behind one navigation), or the first navigation of a window the player opened, or a
// redirect of such a navigation.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <optional>

#include "web/WebBrowser.h"

class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;

namespace velm {

class TQtWebBrowser;

// Milliseconds the synchronous script call waits for the page's answer.
inline constexpr int kPageScriptTimeoutMs = 3000;
// Milliseconds a click or key press of the player stands behind the navigation it starts: a
// link click answers within a few milliseconds; a script's navigation long after the player's
// last press is the page's own.
inline constexpr int kPlayerInputMs = 1000;
// Milliseconds within which a redirect still belongs to the player's navigation before it.
inline constexpr int kPlayerRedirectMs = 5000;

class TWebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  TWebPage(QWebEngineProfile* profile, TQtWebBrowser* browser);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  // Every window is answered by newWindowRequested, which tells whether the player asked for it;
  // the engine asks here first, and nothing opens here.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  // Script errors and console output are never shown.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}

 private:
  TQtWebBrowser* fBrowser;
};

class TQtWebBrowser : public QWebEngineView, public IWebBrowser {
  Q_OBJECT
 public:
  explicit TQtWebBrowser(QWidget* parent = nullptr);
  ~TQtWebBrowser() override;

  QWidget* Widget() override { return this; }
  void SetEventSink(IWebBrowserEvents* sink) override { fSink = sink; }

  void Navigate(const std::u16string& url, int flags) override;
  void Stop() override;
  void Refresh() override;
  void Refresh2(int level) override;
  void GoBack() override;
  void GoForward() override;

  int ReadyState() const override { return fReadyState; }
  bool HasDocument() const override { return fHtmlDocument; }
  std::u16string DocumentTitle() const override { return fTitle; }
  std::u16string LocationURL() const override;
  std::u16string LocationName() const override;
  bool Busy() const override { return fBusy; }

  TFormScriptResult RunScriptInFormWindow(const std::u16string& frameName,
                                          const std::u16string& fieldName,
                                          const std::u16string& script) override;

  TWebPage* WebPage() const { return fPage; }

  // Called by the page.
  bool BeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame);

 protected:
  // The player's clicks and key presses reach the engine's child widget; each is noted here.
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using TClock = std::chrono::steady_clock;

  bool IsPlayerNavigation(QWebEnginePage::NavigationType type, bool isMainFrame);
  void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
  void Raise(TBrowserEventArgs& args);
  void ConnectSignals();
  void OnLoadStarted();
  void OnLoadFinished(bool ok);
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void OnCommandState(int command, bool enabled, bool& last);
  void OnGeometryRequest(const QRect& rect);
  void OnDownload(QWebEngineDownloadRequest* download);

  TWebPage* fPage;
  IWebBrowserEvents* fSink = nullptr;
  int fReadyState = kReadyStateUninitialized;
  bool fBusy = false;
  bool fHtmlDocument = false;
  std::u16string fTitle;
  bool fCanGoBack = false;
  bool fCanGoForward = false;
  // Counts loads, so the answer of a document query that a newer load overtook is dropped.
  unsigned fLoadGeneration = 0;
  // The player's last click or key press in this view, until a navigation takes it.
  std::optional<TClock::time_point> fPlayerInput;
  // The last navigation of the top document [1] and of a frame [0] when the player started it,
  // for the redirects that follow it.
  std::optional<TClock::time_point> fPlayerNavigation[2];
  // This view shows a window the player opened: its first top navigation is the player's.
  bool fOpenedByPlayer = false;
};

}  // namespace velm
