/*
 * Wraps a Qt WebEngine view as an IWebBrowser. TWebPage hands navigation requests back to its view
 * and settles certificate errors itself, while TQtWebBrowser turns page, action and profile
 * signals into TBrowserEventArgs for the one sink set by SetEventSink, through Raise. Load state
 * (busy, ready state, HTML flag, title) changes between loadStarted and an asynchronous document
 * query after loadFinished, and a generation counter ties each answer to its load. Clicks and key
 * presses seen on child widgets feed IsPlayerNavigation. RunScriptInFormWindow blocks on a nested
 * event loop with a timeout, one call at a time process-wide.
 */
#include "ui/browser/QtWebBrowser.h"

#include <QAction>
#include <QChildEvent>
#include <QEventLoop>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QVariantMap>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <memory>

#include "common/AppSettings.h"
#include "common/SiteCertificate.h"
#include "platform/Encoding.h"
#include "ui/browser/BrowserProfile.h"
#include "ui/browser/PageScripts.h"

namespace velm {

namespace {

std::u16string ToU16(const QString& text) {
  return text.toStdU16String();
}

QString ToQ(const std::u16string& text) {
  return QString::fromStdU16String(text);
}

// One synchronous page script at a time, process-wide: a second one started from inside the
// first's wait would answer out of order.
bool gScriptRunning = false;

// Only these two types count as HTML, so "text/plain" or "image/png" gives false, which clears
// HasDocument and the stored title.
bool IsHtmlType(const QString& type) {
  return type == QLatin1String("text/html") || type == QLatin1String("application/xhtml+xml");
}

}  // namespace

TWebPage::TWebPage(QWebEngineProfile* profile, TQtWebBrowser* browser)
    : QWebEnginePage(profile, browser), fBrowser(browser) {
  // The local proxy's own certificate for the https game site is the one certificate error
  // taken; every other is refused, as the engine refuses it by itself.
  connect(this, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
    // The address is passed fully encoded as a narrow string to both IsSiteUrl and
    // AcceptsSiteCertificate.
    const std::string url = error.url().toString(QUrl::FullyEncoded).toStdString();
    // Another site's certificate is not even looked at.
    if (!IsSiteUrl(url) || !error.isOverridable()) return error.rejectCertificate();
    const QList<QSslCertificate> chain = error.certificateChain();
    // An empty chain gives an empty leaf. The std::string below is built with an explicit length,
    // so zero bytes inside the DER are kept.
    const QByteArray leaf = chain.isEmpty() ? QByteArray() : chain.first().toDer();
    if (AcceptsSiteCertificate(url,
                               std::string(leaf.constData(), static_cast<size_t>(leaf.size()))))
      error.acceptCertificate();
    else
      error.rejectCertificate();
  });
}

bool TWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // The engine goes ahead only on true, which is what BeforeNavigate returns when the sink leaves
  // Cancel unset.
  return fBrowser->BeforeNavigate(url, type, isMainFrame);
}

// The page is created with this view as its Qt parent, so it is deleted with the view; settings
// are applied before setPage.
TQtWebBrowser::TQtWebBrowser(QWidget* parent)
    : QWebEngineView(parent), fPage(new TWebPage(BrowserProfile(), this)) {
  // The engine's own context menu stays (the view's default); no object is exposed to scripts.
  fPage->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  fPage->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  setPage(fPage);
  ConnectSignals();
}

// With the sink cleared, signals the page still emits while the view is torn down reach Raise but
// go nowhere.
TQtWebBrowser::~TQtWebBrowser() {
  fSink = nullptr;
}

void TQtWebBrowser::ConnectSignals() {
  connect(fPage, &QWebEnginePage::linkHovered, this, [this](const QString& url) {
    TBrowserEventArgs args(TBrowserEvent::StatusTextChange);
    args.Text = ToU16(url);
    Raise(args);
  });
  connect(fPage, &QWebEnginePage::loadProgress, this, [this](int progress) {
    TBrowserEventArgs args(TBrowserEvent::ProgressChange);
    args.Progress = progress;
    // loadProgress reports a percentage, so the maximum is fixed at 100.
    args.ProgressMax = 100;
    Raise(args);
  });
  QAction* back = fPage->action(QWebEnginePage::Back);
  QAction* forward = fPage->action(QWebEnginePage::Forward);
  // QAction::changed fires on any property change; OnCommandState compares against the cached
  // flag, so only a real enable or disable is raised.
  connect(back, &QAction::changed, this,
          [this, back] { OnCommandState(kCommandNavigateBack, back->isEnabled(), fCanGoBack); });
  connect(forward, &QAction::changed, this, [this, forward] {
    OnCommandState(kCommandNavigateForward, forward->isEnabled(), fCanGoForward);
  });
  connect(fPage, &QWebEnginePage::loadStarted, this, &TQtWebBrowser::OnLoadStarted);
  connect(fPage, &QWebEnginePage::loadFinished, this, &TQtWebBrowser::OnLoadFinished);
  connect(fPage, &QWebEnginePage::loadingChanged, this, &TQtWebBrowser::OnLoadingChanged);
  connect(fPage, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
    // The title is stored only while the last completed document was HTML; the event always
    // carries it.
    if (fHtmlDocument) fTitle = ToU16(title);
    TBrowserEventArgs args(TBrowserEvent::TitleChange);
    args.Text = ToU16(title);
    Raise(args);
  });
  connect(fPage, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
    TBrowserEventArgs args(TBrowserEvent::NavigateComplete2);
    args.Url = ToU16(url.toString());
    Raise(args);
  });
  connect(fPage, &QWebEnginePage::geometryChangeRequested, this, &TQtWebBrowser::OnGeometryRequest);
  connect(fPage, &QWebEnginePage::windowCloseRequested, this, [this] {
    TBrowserEventArgs args(TBrowserEvent::WindowClosing);
    args.Flag = false;
    Raise(args);
  });
  // downloadRequested comes from the shared profile, so every view hears every download, and
  // OnDownload keeps only its own page's.
  connect(fPage->profile(), &QWebEngineProfile::downloadRequested, this,
          &TQtWebBrowser::OnDownload);
  connect(fPage, &QWebEnginePage::newWindowRequested, this, &TQtWebBrowser::OnNewWindowRequested);
}

void TQtWebBrowser::childEvent(QChildEvent* event) {
  QWebEngineView::childEvent(event);
  // Widgets the engine adds later, such as its render widget, get the filter as they appear.
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
}

bool TQtWebBrowser::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
      fPlayerInput = TClock::now();
      break;
    default:
      break;
  }
  // The filter only takes a timestamp and never swallows an event.
  return QWebEngineView::eventFilter(watched, event);
}

// Example: a press at 0 ms, then a link click at 200 ms, is within kPlayerInputMs and counts.
// fPlayerInput is reset, so a second link click at 300 ms with no new press is the page's.
bool TQtWebBrowser::IsPlayerNavigation(QWebEnginePage::NavigationType type, bool isMainFrame) {
  const TClock::time_point now = TClock::now();
  auto within = [now](const std::optional<TClock::time_point>& at, int ms) {
    return at && now - *at <= std::chrono::milliseconds(ms);
  };
  // Slot 1 is the top document and slot 0 any frame, so a frame's navigation cannot credit a
  // top-level redirect.
  std::optional<TClock::time_point>& last = fPlayerNavigation[isMainFrame ? 1 : 0];
  // A redirect touches neither last nor fOpenedByPlayer. A top redirect at 2 s after a player
  // navigation counts as the player's, while one at 6 s does not.
  if (type == QWebEnginePage::NavigationTypeRedirect) return within(last, kPlayerRedirectMs);

  bool player = false;
  switch (type) {
    case QWebEnginePage::NavigationTypeTyped:
      // Only the client loads an address itself: start page, open-URL dialog, a plug-in.
      player = true;
      break;
    case QWebEnginePage::NavigationTypeLinkClicked:
    case QWebEnginePage::NavigationTypeFormSubmitted:
      if (isMainFrame && fOpenedByPlayer) {
        player = true;
      } else if (within(fPlayerInput, kPlayerInputMs)) {
        player = true;
        fPlayerInput.reset();
      }
      break;
    default:
      break;
  }
  // The opened-by-player credit is spent on the first non-redirect top navigation, whatever its
  // type.
  if (isMainFrame) fOpenedByPlayer = false;
  // A navigation that is not the player's clears the stamp, so its redirects are not credited
  // either.
  last = player ? std::optional<TClock::time_point>(now) : std::nullopt;
  return player;
}

void TQtWebBrowser::Raise(TBrowserEventArgs& args) {
  if (fSink) fSink->BrowserEvent(args);
}

bool TQtWebBrowser::BeforeNavigate(const QUrl& url, QWebEnginePage::NavigationType type,
                                   bool isMainFrame) {
  TBrowserEventArgs args(TBrowserEvent::BeforeNavigate2);
  args.Url = ToU16(url.toString());
  args.TopLevel = isMainFrame;
  args.UserInitiated = IsPlayerNavigation(type, isMainFrame);
  Raise(args);
  return !args.Cancel;
}

void TQtWebBrowser::OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
  TBrowserEventArgs args(TBrowserEvent::NewWindow2);
  args.Url = ToU16(request.requestedUrl().toString());
  args.UserInitiated = request.isUserInitiated();
  Raise(args);
  // The sink must both allow the window and supply NewWindow; only a TQtWebBrowser can take the
  // request.
  if (args.Cancel || !args.NewWindow) return;
  auto* target = dynamic_cast<TQtWebBrowser*>(args.NewWindow);
  if (!target) return;
  // Set before openIn, so the target's first navigation already sees it.
  target->fOpenedByPlayer = args.UserInitiated;
  request.openIn(target->fPage);
}

void TQtWebBrowser::OnLoadStarted() {
  // Any document query still pending from an earlier load is made stale by this increment.
  ++fLoadGeneration;
  fBusy = true;
  fReadyState = kReadyStateLoading;
  TBrowserEventArgs args(TBrowserEvent::DownloadBegin);
  Raise(args);
}

// The ok flag is not read. A failed load still runs the query and raises DocumentComplete, while
// the failure itself is raised by OnLoadingChanged.
void TQtWebBrowser::OnLoadFinished(bool) {
  fBusy = false;
  {
    TBrowserEventArgs args(TBrowserEvent::DownloadComplete);
    Raise(args);
  }
  // The document's type and title are read before it counts as complete, so the complete event
  // can tell an HTML document from a picture or plain text.
  unsigned generation = fLoadGeneration;
  // The callback may run after the view is gone; QPointer turns that into a null check.
  QPointer<TQtWebBrowser> self(this);
  fPage->runJavaScript(
      QStringLiteral("[String(document.contentType), String(document.title)]"),
      QWebEngineScript::ApplicationWorld, [self, generation](const QVariant& value) {
        // Example: a query is sent for generation 5, then a new load moves the counter to 6, so
        // the answer tagged 5 is dropped.
        if (!self || generation != self->fLoadGeneration) return;
        QVariantList info = value.toList();
        // A non-list or failed answer has no two entries and counts as not HTML.
        self->fHtmlDocument = info.size() == 2 && IsHtmlType(info[0].toString());
        self->fTitle = self->fHtmlDocument ? ToU16(info[1].toString()) : std::u16string();
        self->fReadyState = kReadyStateComplete;
        TBrowserEventArgs args(TBrowserEvent::DocumentComplete);
        args.Url = ToU16(self->fPage->url().toString());
        self->Raise(args);
      });
}

void TQtWebBrowser::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  TBrowserEventArgs args(TBrowserEvent::NavigateError);
  args.Url = ToU16(info.url().toString());
  args.StatusCode = info.errorCode();
  Raise(args);
}

void TQtWebBrowser::OnCommandState(int command, bool enabled, bool& last) {
  // Repeated equal states are swallowed; last is the member cache the caller passes in.
  if (enabled == last) return;
  last = enabled;
  TBrowserEventArgs args(TBrowserEvent::CommandStateChange);
  args.Command = command;
  args.Enable = enabled;
  Raise(args);
}

void TQtWebBrowser::OnGeometryRequest(const QRect& rect) {
  const std::pair<TBrowserEvent, int> parts[] = {
      {TBrowserEvent::WindowSetLeft, rect.x()},
      {TBrowserEvent::WindowSetTop, rect.y()},
      {TBrowserEvent::WindowSetWidth, rect.width()},
      {TBrowserEvent::WindowSetHeight, rect.height()},
  };
  // A sink handler may destroy this view, so the view is checked before each of the four events.
  QPointer<TQtWebBrowser> self(this);
  for (const auto& [kind, value] : parts) {
    if (!self) return;
    TBrowserEventArgs args(kind);
    args.Value = value;
    Raise(args);
  }
}

void TQtWebBrowser::OnDownload(QWebEngineDownloadRequest* download) {
  if (download->page() != fPage) return;
  TBrowserEventArgs args(TBrowserEvent::FileDownload);
  Raise(args);
  // Downloads are not saved by the client: a request that is not accepted is dropped.
  download->cancel();
}

void TQtWebBrowser::Navigate(const std::u16string& url, int flags) {
  if (flags & kNavOpenInNewWindow) {
    TBrowserEventArgs args(TBrowserEvent::NewWindow2);
    args.Url = url;
    args.UserInitiated = true;
    Raise(args);
    // The new window is navigated with flags 0, so it loads the address instead of asking for yet
    // another window.
    if (!args.Cancel && args.NewWindow) args.NewWindow->Navigate(url, 0);
    return;
  }
  fPage->load(QUrl(ToQ(url)));
}

void TQtWebBrowser::Stop() {
  fPage->triggerAction(QWebEnginePage::Stop);
}

void TQtWebBrowser::Refresh() {
  fPage->triggerAction(QWebEnginePage::Reload);
}

void TQtWebBrowser::Refresh2(int level) {
  // Level 3 is "completely": the cache is bypassed.
  fPage->triggerAction(level >= 3 ? QWebEnginePage::ReloadAndBypassCache : QWebEnginePage::Reload);
}

void TQtWebBrowser::GoBack() {
  fPage->triggerAction(QWebEnginePage::Back);
}

void TQtWebBrowser::GoForward() {
  fPage->triggerAction(QWebEnginePage::Forward);
}

std::u16string TQtWebBrowser::LocationURL() const {
  return ToU16(fPage->url().toString());
}

std::u16string TQtWebBrowser::LocationName() const {
  // A non-HTML document has an empty fTitle, so the address stands in for the name.
  return fTitle.empty() ? LocationURL() : fTitle;
}

TFormScriptResult TQtWebBrowser::RunScriptInFormWindow(const std::u16string& frameName,
                                                       const std::u16string& fieldName,
                                                       const std::u16string& script) {
  TFormScriptResult result;
  // The flag is process-wide, so a call on any other browser during this one's wait is also
  // answered Busy.
  if (gScriptRunning) {
    result.Status = TFormScriptStatus::Busy;
    return result;
  }
  gScriptRunning = true;
  struct TAnswer {
    bool Done = false;
    QVariant Value;
  };
  // The answer is shared, and the loop reference is a QPointer, so a callback arriving after this
  // method returns writes to a live object and skips the dead loop.
  auto answer = std::make_shared<TAnswer>();
  QEventLoop loop;
  QPointer<QEventLoop> loopRef(&loop);
  fPage->runJavaScript(ToQ(FormWindowScript(frameName, fieldName, script)),
                       QWebEngineScript::MainWorld, [answer, loopRef](const QVariant& value) {
                         answer->Done = true;
                         answer->Value = value;
                         if (loopRef) loopRef->quit();
                       });
  // Keys stay queued meanwhile, so no second Enter is judged inside this one.
  QTimer::singleShot(kPageScriptTimeoutMs, &loop, &QEventLoop::quit);
  // If the answer already came in during runJavaScript, the loop is not entered at all.
  if (!answer->Done) loop.exec(QEventLoop::ExcludeUserInputEvents);
  // Cleared on both success and timeout; a late answer lands in the shared object and is never
  // read.
  gScriptRunning = false;

  if (!answer->Done) {
    result.Status = TFormScriptStatus::Failed;
    result.Error = "the page did not answer within " + std::to_string(kPageScriptTimeoutMs) + " ms";
    return result;
  }
  // A missing or unknown status, as from an empty answer, falls through to NoDocument.
  QVariantMap map = answer->Value.toMap();
  QString status = map.value(QStringLiteral("status")).toString();
  if (status == QLatin1String("ran")) {
    result.Status = TFormScriptStatus::Ran;
  } else if (status == QLatin1String("noform")) {
    result.Status = TFormScriptStatus::NoForm;
  } else if (status == QLatin1String("composing")) {
    result.Status = TFormScriptStatus::Composing;
  } else if (status == QLatin1String("failed")) {
    result.Status = TFormScriptStatus::Failed;
    // The page's error text is converted with Utf16ToCp1251 into the narrow Error field.
    result.Error = Utf16ToCp1251(ToU16(map.value(QStringLiteral("error")).toString()));
  } else {
    // No document to run in (an empty answer).
    result.Status = TFormScriptStatus::NoDocument;
  }
  return result;
}

}  // namespace velm
