/*
 * Keeps the main window's tabs as owned TTab objects in creation order and acts as the owner each
 * tab reports to. The current tab is found by matching the page control's visible widget against
 * each tab's sheet. The constructor installs the keyboard hook, the strip control, a page-change
 * connection and an exception hook, and the destructor undoes them before destroying the remaining
 * tabs at once. Every close goes through RemoveTab, which destroys the tab deferred and parks it
 * in a disposer until its sheet is deleted. Key presses reach AppMessage, which closes or cycles
 * tabs and passes other keys to the window's menu shortcuts.
 */
#include "ui/browser/TabList.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>

#include "common/Debug.h"
#include "common/HotKeys.h"
#include "platform/Encoding.h"
#include "ui/browser/KeyboardHook.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/QtWebBrowser.h"
#include "ui/browser/TabStripControl.h"

namespace velm {

namespace {

// Holds a closed tab until its sheet is freed: the tab may be closing from inside one of its
// browser's events, whose code runs on in the tab after the close returns.
class TTabDisposer : public QObject {
 public:
  // The disposer is a child of the sheet, so deleting the sheet deletes the disposer and, with it,
  // the tab it holds.
  TTabDisposer(std::unique_ptr<TTab> tab, QObject* sheet) : QObject(sheet), fTab(std::move(tab)) {}

 private:
  std::unique_ptr<TTab> fTab;
};

}  // namespace

IWebBrowser* CreateQtWebBrowser(QWidget* sheet) {
  return new TQtWebBrowser(sheet);
}

TTabList::TTabList(TPageControl* pageControl, QLabel* statusPanel, const QPixmap& hotCloseImage,
                   const QPixmap& closeImage, TTabListSettings settings,
                   TBrowserFactory browserFactory)
    : fPageControl(pageControl),
      fStatusBar(statusPanel),
      fSettings(std::move(settings)),
      fBrowserFactory(std::move(browserFactory)) {
  fKeyboardHook = std::make_unique<TKeyboardHook>(this);
  fStrip = std::make_unique<TTabStripControl>(*this, hotCloseImage, closeImage);
  // Any change of the visible page, by click or by setCurrentIndex, runs SyncCurrentTab, so
  // fCurrentTab follows the page control.
  fPageChanged = QObject::connect(fPageControl, &QTabWidget::currentChanged,
                                  [this](int) { SyncCurrentTab(); });
  // The hook that was installed before is kept in fSavedExceptionHook, and the destructor puts it
  // back.
  fSavedExceptionHook = SetExceptionHook([this] { AppException(); });
}

TTabList::~TTabList() {
  SetExceptionHook(std::move(fSavedExceptionHook));
  fKeyboardHook.reset();
  // The connection is dropped before the tabs go: removing their pages can change the current
  // index, and SyncCurrentTab would then activate dying tabs.
  QObject::disconnect(fPageChanged);
  fStrip.reset();
  fCurrentTab = nullptr;
  // Every plug-in hears of every tab; nothing of a browser event is running now.
  for (auto& tab : fTabs) tab->Destroy(false);
  fTabs.clear();
}

TTab* TTabList::NewTab() {
  ITabOwner& owner = *this;
  // Only the first tab made is not closable, because the list is empty at that point. Browser
  // numbers start at 1 and rise with each tab.
  fTabs.push_back(std::make_unique<TTab>(owner, !fTabs.empty(), ++fBrowserCounter));
  return fTabs.back().get();
}

void TTabList::CloseTab(TTab* tab) {
  RemoveTab(tab);
  // Once the tab is gone, this makes the tab of the newly visible page current and activates it.
  SyncCurrentTab();
}

void TTabList::RemoveTab(TTab* tab) {
  // A tab already closing is left alone, because handlers that run during Destroy may ask to close
  // it again.
  if (!tab || tab->Closing) return;
  int page = tab->PageIndex();
  // This is read before Destroy, which takes the page out of the control so that PageIndex turns
  // -1.
  bool wasVisible = page >= 0 && fPageControl->currentIndex() == page;
  tab->Destroy(true);
  // Taken out of the list by identity: handlers that ran during the destruction may have closed
  // other tabs.
  for (auto it = fTabs.begin(); it != fTabs.end(); ++it) {
    if (it->get() != tab) continue;
    QWidget* sheet = tab->Sheet;
    std::unique_ptr<TTab> owned = std::move(*it);
    fTabs.erase(it);
    if (fCurrentTab == tab) fCurrentTab = nullptr;
    new TTabDisposer(std::move(owned), sheet);
    // Both the sheet and the disposer are freed from the event loop, after any browser event that
    // is still running in the tab has returned.
    sheet->deleteLater();
    break;
  }
  // For example, closing visible page 2 of 3 leaves 2 pages, so 2 < 2 fails and page 0 is shown.
  // Closing page 1 of 3 shows the page that followed it, now at index 1.
  if (wasVisible && fPageControl->count() > 0)
    fPageControl->setCurrentIndex(page < fPageControl->count() ? page : 0);
}

// A derived list may override this; true swallows a plain Enter in AppMessage, and false lets it
// go on to the menu shortcuts.
bool TTabList::ProcessEnterKeyDown() {
  return false;
}

void TTabList::OpenAddress(const std::u16string& url, bool inNewTab) {
  // The first tab, not the current one, takes the address when no new tab is asked for.
  if (fTabs.empty() || inNewTab)
    NewTab()->Navigate(url, false);
  else
    fTabs.front()->Navigate(url, false);
}

TTab* TTabList::TabAt(int position) const {
  if (position < 0 || position >= Count()) return nullptr;
  return fTabs[static_cast<std::size_t>(position)].get();
}

TTab* TTabList::FindTab(int32_t id) const {
  // Ids start at 1, and the strip's menu uses 0 for "no tab", so 0 never matches.
  if (id == 0) return nullptr;
  for (const auto& tab : fTabs)
    if (tab->Id == id) return tab.get();
  return nullptr;
}

void TTabList::SyncCurrentTab() {
  QWidget* page = fPageControl->currentWidget();
  // Without a visible page, or when the page belongs to no tab, fCurrentTab keeps its value.
  if (!page) return;
  for (const auto& tab : fTabs) {
    if (tab->Sheet != page) continue;
    fCurrentTab = tab.get();
    tab->Activate();
    return;
  }
}

std::size_t TTabList::MaxCaption() const {
  // A setting of zero or less gives 0, and FormatCaption then turns any non-empty caption into
  // "...".
  return static_cast<std::size_t>(fSettings.MaxTabCaption > 0 ? fSettings.MaxTabCaption : 0);
}

void TTabList::TabCaptionChanged(TTab& tab) {
  const int index = tab.PageIndex();
  if (index >= 0) fPageControl->setTabText(index, QString::fromStdU16String(tab.Caption()));
}

void TTabList::TabStatusChanged(TTab& tab) {
  // Only the current tab's status text reaches the status bar; other tabs' changes are dropped.
  if (fCurrentTab == &tab && fStatusBar)
    fStatusBar->setText(QString::fromStdU16String(tab.StatusText));
}

std::string TTabList::ExceptionContext() const {
  QWidget* page = fPageControl->currentWidget();
  if (!page) return std::string();
  for (const auto& tab : fTabs) {
    // The visible page is used, not fCurrentTab, and a tab whose browser is already gone is
    // skipped.
    if (tab->Sheet != page || !tab->Browser) continue;
    return Utf16ToCp1251(tab->Browser->LocationURL()) + " " + Utf16ToCp1251(tab->Title);
  }
  return std::string();
}

void TTabList::AppException() {
  if (Debug) Debug->HandleException(ExceptionContext());
}

bool TTabList::AppMessage(QKeyEvent* key) {
  if (!fCurrentTab) return false;
  const QKeySequence combination = KeyCombination(*key);
  if (combination.isEmpty()) return false;
  const Qt::Key code = combination[0].key();
  const Qt::KeyboardModifiers mods = combination[0].keyboardModifiers();
  const bool ctrl = mods & Qt::ControlModifier;
  const bool shift = mods & Qt::ShiftModifier;
  if (HotKeysEnabled) {
    // Ctrl+F4 or Ctrl+W closes the current tab.
    if (ctrl && !shift && (code == Qt::Key_F4 || code == Qt::Key_W)) {
      // Swallowed also on the first tab, which does not close.
      fCurrentTab->Close();
      return true;
    }
    if (!ctrl && !shift && code == Qt::Key_Return) {
      if (ProcessEnterKeyDown()) return true;
    } else if (ctrl && code == Qt::Key_Tab) {
      const int count = fPageControl->count();
      if (count > 0) {
        // Shift goes back by stepping count-1. For example, with 3 pages and page 0 visible, the
        // step is 2 and page 2 is shown.
        const int step = shift ? count - 1 : 1;
        fPageControl->setCurrentIndex((fPageControl->currentIndex() + step) % count);
        SyncCurrentTab();
      }
      return true;
    }
  }
  // Copy and paste belong to the page: the menu's own copy and paste items send these keys.
  if (ctrl && !shift && (code == Qt::Key_C || code == Qt::Key_V)) return false;
  // Every other key is offered to the window's menu shortcuts.
  return TriggerMenuShortcut(fPageControl->window(), combination);
}

}  // namespace velm
