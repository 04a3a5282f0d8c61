// The tabs of the main window: creating and closing them, opening addresses, new windows as
// tabs, external links, captions and status text, and the keyboard hook. The strip the tabs are
// drawn on is TTabStripControl's. The list reads no settings object: its owner hands them in.
#pragma once

#include <QMetaObject>
#include <QPixmap>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ExceptionHook.h"
#include "ui/browser/Tab.h"

class QKeyEvent;
class QLabel;
class QWidget;

namespace velm {

class TKeyboardHook;
class TPageControl;
class TTabStripControl;

// Makes the browser of a new tab on its sheet. The program's is TQtWebBrowser.
using TBrowserFactory = std::function<IWebBrowser*(QWidget* sheet)>;
IWebBrowser* CreateQtWebBrowser(QWidget* sheet);

// What the list is told instead of reading the settings; SetSettings applies a change at once.
struct TTabListSettings {
  int MaxTabCaption = 18;   // longest caption before "..."
  int CloseWindowMode = 0;  // the tab shown after a close (the client options' close mode)
  std::string SiteRoot;     // the game site's address: scheme, host, port ("http://game.example/")
};

class TTabList : private ITabOwner {
 public:
  // statusPanel is the status bar's panel that shows the status text; the pictures are the
  // close button under the mouse and otherwise.
  TTabList(TPageControl* pageControl, QLabel* statusPanel, const QPixmap& hotCloseImage,
           const QPixmap& closeImage, TTabListSettings settings,
           TBrowserFactory browserFactory = CreateQtWebBrowser);
  virtual ~TTabList();
  TTabList(const TTabList&) = delete;
  TTabList& operator=(const TTabList&) = delete;

  // The virtual operations in their fixed order.
  virtual void CloseTab(TTab* tab);
  virtual TTab* NewTab();
  virtual bool IsExternalUrl(const std::u16string& url) override = 0;
  virtual bool ProcessEnterKeyDown();

  void OpenAddress(const std::u16string& url, bool inNewTab);
  // None for a position outside the list.
  TTab* TabAt(int position) const;
  int Count() const { return static_cast<int>(fTabs.size()); }
  TTab* FindTab(int32_t id) const;
  TTab* CurrentTab() const { return fCurrentTab; }
  // None: no tab is current until the visible page is synchronised again.
  void SetCurrentTab(TTab* tab) { fCurrentTab = tab; }
  // The tab whose page is visible becomes CurrentTab and is activated.
  void SyncCurrentTab();
  // The address and title of the visible tab, as client text, for exception reports.
  std::string ExceptionContext() const;
  void AppException();
  // The keyboard hook's decision for a spontaneous key press: true swallows it.
  bool AppMessage(QKeyEvent* key);

  const TTabListSettings& Settings() const { return fSettings; }
  void SetSettings(TTabListSettings settings) { fSettings = std::move(settings); }
  TPageControl* PageControl() const { return fPageControl; }
  QLabel* StatusBar() const { return fStatusBar; }
  TTabStripControl& Strip() const { return *fStrip; }

 protected:
  const std::vector<std::unique_ptr<TTab>>& Tabs() const { return fTabs; }
  // Steps shared by every close: destroy the tab, take it out of the list (the page after it,
  // or the first, becomes visible when it was the visible one).
  void RemoveTab(TTab* tab);

 private:
  // ITabOwner: what the tabs report and ask.
  TPageControl* Pages() const override { return fPageControl; }
  IWebBrowser* CreateBrowser(QWidget* sheet) override { return fBrowserFactory(sheet); }
  std::size_t MaxCaption() const override;
  TTab* Current() const override { return fCurrentTab; }
  void TabCaptionChanged(TTab& tab) override;
  void TabStatusChanged(TTab& tab) override;
  void TabWantsToClose(TTab& tab) override { CloseTab(&tab); }
  TTab* TabForNewWindow(TTab&) override { return NewTab(); }

  TPageControl* fPageControl;
  QLabel* fStatusBar;
  TTabListSettings fSettings;
  TBrowserFactory fBrowserFactory;
  std::vector<std::unique_ptr<TTab>> fTabs;
  TTab* fCurrentTab = nullptr;
  int32_t fBrowserCounter = 0;
  std::unique_ptr<TTabStripControl> fStrip;
  TExceptionHook fSavedExceptionHook;
  std::unique_ptr<TKeyboardHook> fKeyboardHook;
  QMetaObject::Connection fPageChanged;
};

}  // namespace velm
