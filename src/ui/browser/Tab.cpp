#include "ui/browser/Tab.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QVBoxLayout>
#include <QWidget>
#include <stdexcept>

#include "common/Debug.h"
#include "platform/Encoding.h"
#include "platform/ExceptionHook.h"
#include "platform/ShellOpen.h"
#include "ui/browser/PageControl.h"

namespace velm {

int32_t NextTabId = 0;

namespace {

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

TTab::TTab(ITabOwner& owner, bool closable, int32_t browserNumber)
    : Closable(closable), fOwner(owner) {
  ++NextTabId;
  if (TTab* current = owner.Current()) OpenerId = current->Id;
  Id = NextTabId;

  Sheet = new QWidget;
  auto* layout = new QVBoxLayout(Sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  owner.Pages()->addTab(Sheet, QString());

  Browser = owner.CreateBrowser(Sheet);
  Browser->Widget()->setObjectName(QStringLiteral("webBrowser%1").arg(browserNumber));
  layout->addWidget(Browser->Widget());

  OpenPluginPages(*this, PluginEvents);
  Browser->SetEventSink(this);
}

TTab::~TTab() = default;

void TTab::Close() {
  if (Closable && !Closing) fOwner.TabWantsToClose(*this);
}

void TTab::Activate() {
  QWidget* window = fOwner.Pages()->window();
  if (window && window->isVisible() && window->isEnabled()) Browser->Widget()->setFocus();
  fOwner.TabStatusChanged(*this);
}

void TTab::Navigate(const std::u16string& url, bool newWindow) {
  Browser->Navigate(url, newWindow ? kNavOpenInNewWindow : 0);
}

int TTab::PageIndex() const {
  return Sheet ? fOwner.Pages()->indexOf(Sheet) : -1;
}

void TTab::Refresh() {
  Browser->Refresh();
}

void TTab::CopyLink() {
  // The address goes through client text, as every address the client hands on.
  std::string address = Utf16ToCp1251(Browser->LocationURL());
  QGuiApplication::clipboard()->setText(QString::fromStdU16String(Cp1251ToUtf16(address)));
}

void TTab::SetCaption(const std::u16string& caption) {
  if (PageIndex() < 0) return;
  fCaption = caption;
  fOwner.TabCaptionChanged(*this);
}

std::u16string TTab::FormatCaption(const std::u16string& text) const {
  const std::size_t max = fOwner.MaxCaption();
  std::u16string caption = text;
  if (caption.size() > max) caption = caption.substr(0, max > 0 ? max - 1 : 0) + u"...";
  if (Closable) caption += kCloseButtonRoom;
  return caption;
}

void TTab::UpdateTitle(const std::u16string& url) {
  if (Browser->ReadyState() != kReadyStateComplete) return;
  Title = Browser->HasDocument() ? Browser->DocumentTitle() : url;
  SetCaption(FormatCaption(Title));
}

void TTab::Destroy(bool deferred) {
  Closing = true;
  ClosePluginPages(*this);
  PluginEvents.clear();
  // The dying tab takes no more events; the blank page below would otherwise reach it.
  Browser->SetEventSink(nullptr);
  Browser->Stop();
  Browser->Navigate(u"about:blank", 0);
  Browser->Widget()->hide();
  QCoreApplication::processEvents();
  int index = PageIndex();
  if (index >= 0) {
    fOwner.Pages()->setTabVisible(index, false);
    fOwner.Pages()->removeTab(index);
  }
  if (!deferred) {
    delete Sheet;
    Sheet = nullptr;
    Browser = nullptr;
  }
}

void TTab::BrowserEvent(TBrowserEventArgs& args) {
  // Nothing may unwind through the browser engine: what escapes goes to the exception hook.
  try {
    OwnAction(args);
    if (Closing) return;
    DispatchToPlugins(args);
    if (args.Kind == TBrowserEvent::WindowClosing && !Closing) Close();
  } catch (...) {
    if (!CallExceptionHook() && Debug) Debug->HandleException(std::string());
  }
}

void TTab::OwnAction(TBrowserEventArgs& args) {
  switch (args.Kind) {
    case TBrowserEvent::StatusTextChange:
      StatusText = args.Text;
      fOwner.TabStatusChanged(*this);
      break;
    case TBrowserEvent::BeforeNavigate2:
      BeforeNavigate2(args);
      break;
    case TBrowserEvent::NewWindow2:
      NewWindow2(args);
      break;
    case TBrowserEvent::NavigateComplete2:
      UpdateTitle(args.Url);
      break;
    case TBrowserEvent::DocumentComplete:
      UpdateTitle(args.Url);
      if (Debug) Debug->LogInfo("Page loaded: " + Utf16ToCp1251(args.Url));
      break;
    default:
      break;
  }
}

// Only what the player asked for leaves the client: a link of another site that the player
// clicked, in the top document or in one of the game's frames (the game page lives in a frame),
// goes to the default browser. A frame that another site's page loads by itself stays in its
// frame, and another site never takes the whole tab without the player. Addresses with the
// secure scheme are never looked at: they open in the client.
void TTab::BeforeNavigate2(TBrowserEventArgs& args) {
  const bool external = StartsWith(args.Url, u"http:") && fOwner.IsExternalUrl(args.Url);
  if (external && (args.UserInitiated || args.TopLevel)) {
    if (args.UserInitiated)
      OpenOutside(args.Url);
    else
      LogOnce(fNavigationDropLogged,
              "Navigation to another site refused, not started by the player (logged once per "
              "page)",
              args.Url);
    args.Cancel = true;
    // A tab that never showed anything (made for a window) would stay empty.
    if (Caption().empty()) Close();
    return;
  }
  if (args.TopLevel) {
    fWindowDropLogged = false;
    fNavigationDropLogged = false;
  }
  if (Caption().empty()) SetCaption(FormatCaption(kLoadingCaption));
}

void TTab::NewWindow2(TBrowserEventArgs& args) {
  // The address the window asks for; when the engine does not tell it, the link under the
  // pointer stands for it.
  const std::u16string& address = args.Url.empty() ? StatusText : args.Url;
  if (!args.UserInitiated) {
    // Pop-ups of a page: no tab, no browser window.
    args.Cancel = true;
    LogOnce(fWindowDropLogged, "Window dropped, not opened by the player (logged once per page)",
            address);
    return;
  }
  std::u16string lowered = QString::fromStdU16String(address).toLower().toStdU16String();
  if (StartsWith(lowered, u"http:") && fOwner.IsExternalUrl(lowered)) {
    OpenOutside(address);
    args.Cancel = true;
    return;
  }
  TTab* tab = fOwner.TabForNewWindow(*this);
  args.NewWindow = tab ? tab->Browser : nullptr;
}

void TTab::OpenOutside(const std::u16string& url) {
  const auto now = std::chrono::steady_clock::now();
  if (fLastOutsideOpen &&
      now - *fLastOutsideOpen < std::chrono::milliseconds(kOutsideOpenIntervalMs)) {
    LogOnce(fOutsideDropLogged,
            "Address not handed to the default browser, another went less than a second ago "
            "(logged once until one goes)",
            url);
    return;
  }
  fLastOutsideOpen = now;
  fOutsideDropLogged = false;
  ShellOpen(url);
}

void TTab::LogOnce(bool& logged, const std::string& what, const std::u16string& url) {
  if (logged) return;
  logged = true;
  if (Debug) Debug->LogInfo(what + ": " + Utf16ToCp1251(url.substr(0, kLoggedAddressChars)));
}

void TTab::DispatchToPlugins(TBrowserEventArgs& args) {
  if (IPluginHost* host = PluginHost()) host->DispatchEvent(*this, args);
}

}  // namespace velm
