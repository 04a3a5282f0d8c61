// The main window: the menu, the tabs of the game site, the status bar and the periodic update
// check. Its creation starts the engine (the local proxy, the plug-ins, the statistics request)
// with the window's own steps in their places and opens the start page; its destruction closes
// every tab, then stops the engine.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/FightAlert.h"
#include "engine/Engine.h"
#include "ui/browser/TabList.h"

class QAction;
class QLabel;
class QMenu;

namespace velm {

class TPageControl;
class TStub;
class TVelmTabList;

// The design's placement of the window.
inline constexpr int kMainDesignLeft = 177;
inline constexpr int kMainDesignTop = 279;
inline constexpr int kMainDesignWidth = 605;
inline constexpr int kMainDesignHeight = 860;

class TfMain : public QMainWindow, public IFightAlertSink {
  Q_OBJECT
 public:
  // browserFactory makes each tab's browser (tests give a scriptable one).
  explicit TfMain(TBrowserFactory browserFactory = CreateQtWebBrowser);
  ~TfMain() override;

  // The window's parts keep their design names; docs/ARCHITECTURE.md lists them all.
  TPageControl* pcMain;     // the tabs' page control
  QLabel* sbMainPanel0;     // status bar, first panel
  QLabel* sbMainPanel1;     // status bar, second panel: the current tab's status text
  QPixmap Image1;           // the tab close button
  QPixmap Image2;           // the same under the mouse
  QTimer* AutoUpdateTimer;  // the periodic update check (Options' interval)

  QMenu* miMain;  // "Файл"
  QAction* N66;   // hidden "Закрыть страницу" (Ctrl+F4): closes the current tab
  QAction* N6;    // "Настройка опций клиента": the options dialog
  QAction* miConnectionSettings;  // "Настройка соединения": the connection dialog
  QAction* miExit;                // "Выход" (Alt+F4)
  QMenu* N5;             // "Редактирование", not shown: copy and paste live here
  QAction* miEditCopy;   // Ctrl+C in the current page
  QAction* miEditPaste;  // Ctrl+V in the current page
  QAction* miOpenUrl;    // "Открыть ссылку..." (Ctrl+U)
  QAction* N4;           // "Инфо по персонажу...": the character information
  QMenu* miPlugins;      // "Плагины": N2, a separator, then one item per plug-in
  QAction* N2;           // "Подключенные модули...": the connected-modules dialog
  QAction* miAbout;      // "О программе"

  TVelmTabList* TabList() const { return FTabList.get(); }
  bool AlertShown() const { return FAlertShown; }

  // Reached from the proxy's worker threads: they cross to this window's thread.
  void StartFightAlert() override;
  void ResetFightAlert() override;

  void N66Click();  // closes the current tab (the first one stays)
  void N6Click();   // the options dialog; on OK the timer and the close mode follow it
  void miConnectionSettingsClick();
  void miExitClick() { close(); }
  void miEditCopyClick();
  void miEditPasteClick();
  void miOpenUrlClick();
  void N4Click();  // asks for a character's name and opens its information page in a new tab
  void N2Click();  // the connected-modules dialog
  void miAboutClick();
  void AutoUpdateTimerTimer();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateMenu();
  void FormCreate();
  void CreationStep(const std::function<void()>& step);
  // What the tab list is told of the settings: caption length, close mode, site host.
  static TTabListSettings TabListSettings();
  void LoadPlacement();
  void ShowFightAlert();
  // Gives the current tab's browser the focus and delivers Ctrl and the key to it.
  void SendEditKey(int key);
  void OpenInNewTab(const std::string& address);

  // A fight alert has been shown and not yet reset.
  bool FAlertShown = false;
  // Declared before the tab list: whatever happens, the tabs go before the proxy stops.
  TEngine fEngine{{.Windows = true}};
  std::unique_ptr<TVelmTabList> FTabList;     // the tabs
  std::unique_ptr<TStub> FPluginMenuHandler;  // receives the plug-in menu's clicks
  TBrowserFactory fBrowserFactory;
};

// The process-wide main window, made by the splash at the end of the start-up update.
extern TfMain* fMain;

}  // namespace velm
