/*
 * Checks the main window with the real modules started by the fixture and a fake browser in every
 * tab. The site on loopback answers 200 OK to everything, and the local proxy gets a port found
 * free just before. Tests open the window through Open(), reach each tab's fake browser by
 * position, and read stored keys back from the INI file. They cover creation order and placement,
 * the menu layout, writing and reusing the placement, fight alerts from worker threads, edit
 * commands, closing tabs, the status bar, raising the window, a faulting plug-in and Ctrl+F4
 * inside a modal dialog. TearDown destroys the window before it finalizes the modules.
 */
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <memory>
#include <string>
#include <thread>

#include "FakeWebBrowser.h"
#include "GuiTestSupport.h"
#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/FightAlert.h"
#include "common/HotKeys.h"
#include "common/IniFile.h"
#include "common/Options.h"
#include "common/UrlHistory.h"
#include "plugins/Plugins.h"
#include "proxy/LocalProxy.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"
#include "ui/app/VelmC2.h"
#include "ui/app/VelmMain.h"
#include "ui/browser/PageControl.h"
#include "ui/browser/VelmTabList.h"
#include "ui/widgets/QtText.h"
#include "update/SingleFileUpdate.h"

using namespace velm;

namespace {

// The modules the main window needs, on a program folder, with the site on loopback and the
// local proxy on a port of its own.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELM_SITE_ROOT", fSite.Url("/").c_str(), 1);
    // A probe server takes a free port and releases it when FreePort returns, so the proxy can
    // bind it.
    setenv("VELM_PROXY_PORT", std::to_string(FreePort()).c_str(), 1);
    // Every request answers 200 OK, so the statistics request at creation succeeds.
    fSite.SetHandler([](const test::TRecordedRequest&) {
      return test::TScriptedAnswer{test::HttpAnswer("200 OK", "OK")};
    });
    Debug = new TDebug(fFolder.Path("VelmC2.log"));
    InitializeUpdateProcessor();
    InitializePlugins();
    InitializeLocalProxy();
    InitializeOpenUrl();
    InitializeVelmOptions();
    CreateAppSettings();
    CreateSingleFileUpdater();
  }
  void TearDown() override {
    // The window goes first and pending deferred deletions are flushed, so no widget outlives the
    // modules finalized after it.
    fMainWindow.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FreeAppSettings();
    FinalizeVelmOptions();
    FinalizeOpenUrl();
    FinalizeLocalProxy();
    FinalizePlugins();
    FinalizeUpdateProcessor();
    delete Debug;
    Debug = nullptr;
    unsetenv("VELM_SITE_ROOT");
    unsetenv("VELM_PROXY_PORT");
  }
  static int FreePort() {
    test::TLoopbackHttpServer probe;
    return probe.Port();
  }
  TfMain& Open() {
    // The factory gives each tab a fake browser bound to its sheet.
    fMainWindow = std::make_unique<TfMain>(
        [](QWidget* sheet) -> IWebBrowser* { return new test::TFakeWebBrowser(sheet); });
    return *fMainWindow;
  }
  test::TFakeWebBrowser* Fake(int position) {
    // The static_cast holds only because Open installs the fake factory.
    return static_cast<test::TFakeWebBrowser*>(fMainWindow->TabList()->TabAt(position)->Browser);
  }
  std::string Key(const char* section, const char* key) {
    return GetIniFile()->ReadString(section, key, "<none>");
  }

  test::TTestProgramFolder fFolder;
  test::TLoopbackHttpServer fSite;
  std::unique_ptr<TfMain> fMainWindow;
};

}  // namespace

TEST_F(MainWindowTest, CreationStartsEverythingInOrder) {
  test::WriteWholeFile(fFolder.Path("VelmC2.ini"),
                       "[Main]\r\nAutoUpdateInterval=3\r\n[fMain]\r\nWidth=700\r\nLeft=-5000\r\n");
  // Options are restarted so the INI file written just above is read.
  FinalizeVelmOptions();
  InitializeVelmOptions();
  TfMain& w = Open();
  EXPECT_EQ(w.windowTitle(), UiText("Велмара"));
  // Placement as stored, outside every screen too; missing keys keep the design values.
  EXPECT_EQ(w.width(), 700);
  EXPECT_EQ(w.height(), kMainDesignHeight);
  EXPECT_EQ(w.x(), -5000);
  EXPECT_EQ(w.y(), kMainDesignTop);
  // The proxy runs, the statistics went out once, the start page is in the first tab.
  ASSERT_NE(LocalProxyService(), nullptr);
  ASSERT_TRUE(fSite.WaitForRequests(1));
  // The query carries the client version 2.05 and the Unknown player version, since the settings
  // have no player text.
  EXPECT_EQ(fSite.Requests()[0].Target, "/pub/clientstats.php?p=&s=0&pv=2.05&fv=Unknown");
  ASSERT_EQ(w.TabList()->Count(), 1);
  ASSERT_FALSE(Fake(0)->Navigations.empty());
  EXPECT_EQ(Fake(0)->Navigations[0].first, Cp1251ToUtf16(fSite.Url("/index.php")));
  EXPECT_TRUE(w.AutoUpdateTimer->isActive());
  // The stored interval of 3 is read in minutes: 3 × 60000 ms.
  EXPECT_EQ(w.AutoUpdateTimer->interval(), 3 * 60000);
  // The plug-ins menu holds its two fixed entries and nothing else without plug-ins.
  EXPECT_EQ(w.miPlugins->actions().size(), 2);
  EXPECT_EQ(w.miPlugins->actions()[0]->text(), UiText("Подключенные модули..."));

  fMainWindow.reset();
  EXPECT_EQ(LocalProxyService(), nullptr);  // destruction stops the proxy
}

TEST_F(MainWindowTest, MenuOfTheDesign) {
  TfMain& w = Open();
  QStringList bar;
  for (QAction* a : w.menuBar()->actions()) bar << a->text();
  EXPECT_EQ(
      bar, QStringList({UiText("Файл"), UiText("Открыть ссылку..."), UiText("Инфо по персонажу..."),
                        UiText("Плагины"), UiText("О программе")}));
  QStringList file;
  for (QAction* a : w.miMain->actions())
    file << (a->isVisible() ? "" : "hidden ") + (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(file, QStringList({"hidden " + UiText("Закрыть страницу"), "hidden -",
                               UiText("Настройка опций клиента"), UiText("Настройка соединения"),
                               "-", UiText("Выход")}));
  // The hidden item is part of the menu, where the keyboard hook finds its shortcut.
  EXPECT_EQ(w.miMain->actions()[0], w.N66);
  EXPECT_EQ(w.N66->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F4));
  EXPECT_EQ(w.miEditCopy->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
  EXPECT_EQ(w.miOpenUrl->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_U));
  EXPECT_EQ(w.miExit->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F4));
}

TEST_F(MainWindowTest, ClosingWritesThePlacementAndTheNextWindowTakesIt) {
  {
    // Only the reference leaves the block; the window lives on in fMainWindow after close, so its
    // geometry can still be read.
    TfMain& w = Open();
    w.show();
    w.setGeometry(40, 60, 640, 480);
    QApplication::processEvents();
    w.close();
  }
  EXPECT_EQ(Key("fMain", "Width"), std::to_string(fMainWindow->width()));
  EXPECT_EQ(Key("fMain", "Height"), std::to_string(fMainWindow->height()));
  EXPECT_EQ(Key("fMain", "Left"), std::to_string(fMainWindow->x()));
  EXPECT_EQ(Key("fMain", "Top"), std::to_string(fMainWindow->y()));
  const QRect closed = fMainWindow->geometry();
  fMainWindow.reset();
  TfMain& again = Open();
  EXPECT_EQ(again.size(), closed.size());
  // The new window's position must equal the stored Left and Top keys, not only match the old
  // window's.
  EXPECT_EQ(again.pos(), QPoint(std::stoi(Key("fMain", "Left")), std::stoi(Key("fMain", "Top"))));
}

TEST_F(MainWindowTest, FightAlertFromAWorkerSwitchesToTheFirstTabOnceUntilReset) {
  TfMain& w = Open();
  w.TabList()->OpenAddress(u"http://other.example/", true);
  w.pcMain->setCurrentIndex(1);
  QApplication::processEvents();

  // The thread is joined first, so the unchanged tab below shows the alert was only posted to the
  // window's thread.
  std::thread([] { StartFightAlert(); }).join();
  EXPECT_EQ(w.pcMain->currentIndex(), 1);  // nothing happens off the window's thread
  // Delivering posted events performs the switch to the first tab.
  QApplication::processEvents();
  EXPECT_TRUE(w.AlertShown());
  EXPECT_EQ(w.pcMain->currentIndex(), 0);

  // A second start before the fight finishes neither switches nor alerts again.
  w.pcMain->setCurrentIndex(1);
  std::thread([] { StartFightAlert(); }).join();
  QApplication::processEvents();
  EXPECT_EQ(w.pcMain->currentIndex(), 1);

  // The reset also comes from a worker, and it too takes effect only after events are processed.
  std::thread([] { ResetFightAlert(); }).join();
  QApplication::processEvents();
  EXPECT_FALSE(w.AlertShown());
  std::thread([] { StartFightAlert(); }).join();
  QApplication::processEvents();
  EXPECT_EQ(w.pcMain->currentIndex(), 0);

  fMainWindow.reset();
  // With no window, StartFightAlert has nothing to reach and must not throw.
  EXPECT_NO_THROW(StartFightAlert());  // no window: nothing to reach
}

TEST_F(MainWindowTest, CopyAndPasteGoToTheCurrentBrowserAndNeedATab) {
  TfMain& w = Open();
  w.show();
  QApplication::processEvents();
  test::TFakeWebBrowser* page = Fake(0);
  const int before = page->KeysReceived;
  w.miEditCopy->trigger();
  w.miEditPaste->trigger();
  // Ctrl and the letter, twice.
  EXPECT_EQ(page->KeysReceived - before, 4);

  // With no current tab, copy reaches no browser, so the key count stays the same.
  w.TabList()->SetCurrentTab(nullptr);
  w.miEditCopy->trigger();
  EXPECT_EQ(page->KeysReceived - before, 4);
}

TEST_F(MainWindowTest, CloseCommandLeavesTheFirstTab) {
  TfMain& w = Open();
  w.TabList()->OpenAddress(u"http://other.example/", true);
  ASSERT_EQ(w.TabList()->Count(), 2);
  w.N66->trigger();
  // Closed tabs are deleted later, so the deferred deletions are flushed before counting.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(w.TabList()->Count(), 1);
  w.N66->trigger();  // the first tab refuses to close
  EXPECT_EQ(w.TabList()->Count(), 1);
}

TEST_F(MainWindowTest, StatusTextFillsTheSecondPanelAndNeverWidensTheWindow) {
  TfMain& w = Open();
  // 605 pixels is the width the window must keep, however long the status text.
  w.resize(605, 860);
  w.show();
  QApplication::processEvents();
  const std::u16string link(300, u'x');
  Fake(0)->Hover(u"http://game.example/" + link);
  QApplication::processEvents();
  EXPECT_EQ(w.sbMainPanel1->text(), QString::fromStdU16String(u"http://game.example/" + link));
  EXPECT_TRUE(w.sbMainPanel0->text().isEmpty());
  // The first panel keeps a fixed 200 pixels and stays empty.
  EXPECT_EQ(w.sbMainPanel0->width(), 200);
  // The second panel takes the bar's right part, whatever its text.
  EXPECT_GT(w.sbMainPanel1->width(), 300);
  // Allows 25 pixels at the right for the bar's edge.
  EXPECT_GE(w.sbMainPanel1->geometry().right(), w.statusBar()->width() - 25);
  EXPECT_EQ(w.width(), 605);
}

TEST_F(MainWindowTest, ASecondStartRaisesTheWindowInTheStateItHad) {
  TfMain& w = Open();
  // RaiseMainWindow finds the window through the fMain global, which is cleared again at the end.
  fMain = &w;
  w.showMaximized();
  QApplication::processEvents();
  RaiseMainWindow();
  QApplication::processEvents();
  EXPECT_TRUE(w.isMaximized());
  w.showMinimized();
  QApplication::processEvents();
  RaiseMainWindow();
  QApplication::processEvents();
  EXPECT_FALSE(w.isMinimized());
  fMain = nullptr;
}

TEST_F(MainWindowTest, APlugInFaultingInItsDescriptionLosesItsItemAndTheWindowStillOpens) {
  // Copies two test plug-ins from the build's plug-in folder into the program folder, where the
  // window loads them.
  for (const char* name : {"FailingDescription", "Recorder"})
    test::WriteWholeFile(fFolder.Path(std::string(name) + ".so"),
                         test::ReadWholeFile(std::string(VELM_TEST_PLUGIN_DIR) + name + ".so"));
  TfMain& w = Open();
  w.show();
  QApplication::processEvents();
  EXPECT_TRUE(w.isVisible());
  ASSERT_EQ(LoadedPlugins.size(), 2u);
  // The two fixed entries and the working plug-in's item; the failing one is left out.
  ASSERT_EQ(w.miPlugins->actions().size(), 3);
  EXPECT_EQ(w.miPlugins->actions()[2]->text(), "Recorder");
  // The working plug-in's item carries 1 as its data.
  EXPECT_EQ(w.miPlugins->actions()[2]->data().toInt(), 1);
  // The rest of the creation ran: the start page is open.
  ASSERT_EQ(w.TabList()->Count(), 1);
  EXPECT_FALSE(Fake(0)->Navigations.empty());
  const std::string log = test::ReadWholeFile(fFolder.Path("VelmC2.log"));
  // The failing description was logged as an exception.
  EXPECT_NE(log.find("Exception: "), std::string::npos) << log;
}

TEST_F(MainWindowTest, CtrlF4InAModalDialogClosesTheCurrentTabThroughTheHiddenItem) {
  TfMain& w = Open();
  w.show();
  w.TabList()->OpenAddress(u"http://other.example/", true);
  ASSERT_EQ(w.TabList()->Count(), 2);
  w.pcMain->setCurrentIndex(1);
  bool hotKeysWhileShown = true;
  test::WhenModalShown([&](QDialog& dialog) {
    // Records HotKeysEnabled while the dialog is up; the test expects it to be off.
    hotKeysWhileShown = HotKeysEnabled;
    // Ctrl+W belongs to the tabs and rests while a dialog is up; Ctrl+F4 is also a menu item's.
    for (Qt::Key key : {Qt::Key_W, Qt::Key_F4}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
      // Marked spontaneous and sent through notify, as the window system would deliver it.
      QSpontaneKeyEvent::setSpontaneous(&press);
      qApp->notify(&dialog, &press);  // as the window system delivers it
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (key == Qt::Key_W) {
        EXPECT_EQ(w.TabList()->Count(), 2);
      }
    }
    dialog.reject();
  });
  // N6Click shows a modal dialog, so the handler above runs inside this call.
  w.N6Click();
  EXPECT_FALSE(hotKeysWhileShown);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Ctrl+F4 in the dialog closed the second tab through the hidden menu item.
  EXPECT_EQ(w.TabList()->Count(), 1);
}
