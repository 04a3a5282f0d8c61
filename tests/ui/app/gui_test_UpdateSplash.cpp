/*
 * Checks the update splash that runs before the main window and again in background runs. The
 * fixture points the site at a loopback server that answers 404, writes the log into a temporary
 * program folder and resets the update flags around every test. Some tests drive the splash by
 * feeding its Log events directly and refreshing. Others run exec() against a scripted site and
 * send mouse, key and close events. Together they cover the old-player warning, the progress bar
 * rounding, background showing, stopping, the connection dialog, a new client executable, the
 * warning delay and a failing main window.
 */
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "GuiTestSupport.h"
#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "platform/Encoding.h"
#include "platform/ShellOpen.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"
#include "ui/app/ConnectionSettings.h"
#include "ui/app/VelmUpdateSplash.h"
#include "ui/widgets/QtText.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"

using namespace velm;

namespace {

// A program folder, a site on loopback that knows nothing (every address 404), the settings and
// the debug log.
class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site root is set before the update processor and settings are created, so everything
    // made afterwards sees the loopback address.
    setenv("VELM_SITE_ROOT", fSite.Url("/").c_str(), 1);
    Debug = new TDebug(fFolder.Path("VelmC2.log"));
    InitializeUpdateProcessor();
    CreateAppSettings();
    StartupUpdateDone = false;
    // Both flags are process globals, so they are reset here and again in TearDown to keep tests
    // independent.
    ClientUpdated = false;
  }
  void TearDown() override {
    StartupUpdateDone = false;
    ClientUpdated = false;
    // Teardown runs in the reverse order of SetUp.
    FinalizeUpdateProcessor();
    FreeAppSettings();
    delete Debug;
    Debug = nullptr;
    unsetenv("VELM_SITE_ROOT");
  }
  // A player new enough that no warning holds the start-up back.
  void RecentFlash() {
    // Both the number and its text are set, since the splash uses one for the check and the other
    // for the log and warning.
    AppSettings->FlashVersion = 0xA0000;
    AppSettings->FlashVersionText = "LNX 10,0,45,2";
  }
  test::TTestProgramFolder fFolder;
  test::TLoopbackHttpServer fSite;
};

}  // namespace

TEST_F(SplashTest, OldOrMissingFlashPlayerShowsTheWarningBelowTheFrame) {
  // A null callback means no main window is ever made.
  TfmUpdateSplash splash(nullptr);
  EXPECT_EQ(splash.windowTitle(), UiText(" Обновление файлов игры"));
  EXPECT_TRUE(splash.ShowAlert);
  // The height is the 260-pixel frame plus the 44-pixel warning strip below it: 260 + 44 = 304.
  EXPECT_EQ(splash.size(), QSize(482, 304));
  EXPECT_FALSE(splash.lAlert->isHidden());
  EXPECT_EQ(splash.lAlert->geometry(), QRect(0, 260, 482, 44));
  // FlashVersionText is never set in SetUp, so the warning names the version as Unknown.
  EXPECT_TRUE(splash.lAlert->text().endsWith(UiText("(используется) версия Unknown")));
  EXPECT_EQ(splash.ProgressWidth, 404);
  EXPECT_TRUE(splash.Image1->isHidden());
  EXPECT_FALSE(splash.bg->pixmap().isNull());
  const std::string log = test::ReadWholeFile(fFolder.Path("VelmC2.log"));
  EXPECT_NE(log.find("ClientVersion=2.05 FlashVersion=Unknown"), std::string::npos) << log;
}

TEST_F(SplashTest, WarningLinkOpensTheDownloadPageInTheDefaultBrowser) {
  std::vector<std::u16string> opened;
  // The handler records URLs instead of opening a browser; the previous handler is kept so it can
  // be put back.
  auto previous = SetShellOpenHandler([&](const std::u16string& url) { opened.push_back(url); });
  TfmUpdateSplash splash(nullptr);
  // Local point (10,10) lies inside the label; in window coordinates that is (10,270), below the
  // frame's 260 pixels.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 10), QPointF(10, 270), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(splash.lAlert, &release);
  // Restored before the assertions, so a failing ASSERT cannot leave the seam pointing at this
  // test's dead vector.
  SetShellOpenHandler(previous);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], AppSettings->GetFlashDownloadUrl());
  EXPECT_NE(
      Utf16ToUtf8(opened[0]).find("shockwave/download/index.cgi?P1_Prod_Version=ShockwaveFlash"),
      std::string::npos);
}

TEST_F(SplashTest, RecentFlashPlayerNeedsNoWarning) {
  // Exactly the minimum counts as recent: the boundary value itself raises no warning.
  AppSettings->FlashVersion = kMinFlashVersion;
  TfmUpdateSplash splash(nullptr);
  EXPECT_FALSE(splash.ShowAlert);
  EXPECT_EQ(splash.size(), QSize(482, 260));
  EXPECT_TRUE(splash.lAlert->isHidden());
}

TEST_F(SplashTest, TheLogsTitleLinesAndProgressReachTheWindow) {
  TfmUpdateSplash splash(nullptr);
  splash.Log.OnEvent(kUpdEventPackage, Ansi("Обновление файлов Клиента"));
  splash.Log.OnEvent(kUpdEventStep, Ansi("Запрос свежих обновлений"));
  splash.Log.OnEvent(kUpdEventResult, Ansi("новый список файлов получен"));
  // Half of the 404-pixel frame gives the 202-pixel bar checked below.
  splash.Log.OnDownloading(0.5);
  // The processor asks for a refresh while its run is waited for.
  splash.Log.RefreshUpdateProgress();
  EXPECT_EQ(splash.MTitle->toPlainText(), UiText("Обновление файлов Клиента"));
  EXPECT_TRUE(splash.MLog->toPlainText().contains(UiText("список файлов получен")));
  EXPECT_FALSE(splash.Image1->isHidden());
  EXPECT_EQ(splash.Image1->width(), 202);

  // The bar: rounded to the nearest pixel (ties to even), never wider than the frame.
  struct Case {
    double progress;
    int width;
  } cases[] = {{0.25, 101}, {0.5 / 404, 0}, {1.5 / 404, 2}, {1.0, 404}, {1.7, 404}};
  for (const auto& c : cases) {
    splash.Log.OnDownloading(c.progress);
    splash.RefreshUpdateProgress();
    EXPECT_EQ(splash.Image1->width(), c.width) << c.progress;
  }
  // Zero progress hides the bar rather than leaving a zero-width one.
  splash.Log.OnDownloading(0);
  splash.RefreshUpdateProgress();
  EXPECT_TRUE(splash.Image1->isHidden());
}

TEST_F(SplashTest, DownloadShowsTheWindowOnlyInBackgroundRunsAndOnce) {
  TfmUpdateSplash splash(nullptr);
  splash.Log.OnEvent(kUpdEventDownload, "");
  QApplication::processEvents();
  EXPECT_FALSE(splash.isVisible());  // at start-up kind 5 changes nothing

  // Once the start-up update is done, a run counts as a background run, and a download event asks
  // for the window.
  StartupUpdateDone = true;
  splash.Log.OnEvent(kUpdEventDownload, "");
  EXPECT_FALSE(splash.isVisible());  // only requested: the showing is this thread's job
  QApplication::processEvents();
  EXPECT_TRUE(splash.isVisible());
  EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(splash.ShownInBackground);
  splash.hide();
  // After hiding, another download event in the same run does not show the window again.
  splash.Log.OnEvent(kUpdEventDownload, "");
  QApplication::processEvents();
  EXPECT_FALSE(splash.isVisible());  // once per run
}

TEST_F(SplashTest, StopButtonLightsUnderTheMouseAndCancels) {
  TfmUpdateSplash splash(nullptr);
  // CancelUpdate reports whether a stop was asked for; before any click it is false.
  EXPECT_FALSE(splash.Log.CancelUpdate());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(125, 218));
  QApplication::sendEvent(splash.UpdateStopRect, &enter);
  EXPECT_FALSE(splash.UpdateStopImageActive->isHidden());
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(125, 218), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(splash.UpdateStopRect, &release);
  EXPECT_TRUE(splash.Log.CancelUpdate());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(splash.UpdateStopRect, &leave);
  EXPECT_TRUE(splash.UpdateStopImageActive->isHidden());
}

TEST_F(SplashTest, StopButtonEndsAStartUpRunWhoseDownloadsWaitAndTheStartGoesOn) {
  RecentFlash();
  // The stored version matches the client's 2.05, so no connection dialog interrupts the run.
  GetIniFile()->WriteString("Main", "CurrentVersion", "2.05");
  // The game package lists three pictures, which the site never sends.
  fSite.SetHandler([](const test::TRecordedRequest& r) {
    if (r.Target == "/shared/build.html")
      return test::TScriptedAnswer{test::HttpAnswer("200 OK", "7")};
    if (r.Target == "/pub/filelist.php")
      return test::TScriptedAnswer{
          test::HttpAnswer("200 OK",
                           "list\nimages/a.gif\t2025.03.14 10-20-30\nimages/b.gif\t2025.03.14 "
                           "10-20-30\nimages/c.gif\t2025.03.14 10-20-30\n")};
    if (r.Target.starts_with("/images/")) return test::TScriptedAnswer{"", false, true};
    return test::TScriptedAnswer{test::HttpAnswer("404 Not Found", "")};
  });
  int mainWindows = 0;
  TfmUpdateSplash splash([&] { ++mainWindows; });
  std::chrono::steady_clock::time_point clicked;
  QTimer poll;
  // Polls every 20 ms inside the splash's own event loop. It clicks stop once, after all three
  // image requests have arrived; the non-default time point marks the click as done.
  QObject::connect(&poll, &QTimer::timeout, &splash, [&] {
    size_t asked = 0;
    for (const auto& r : fSite.Requests()) asked += r.Target.starts_with("/images/");
    if (asked < 3 || clicked != std::chrono::steady_clock::time_point{}) return;
    clicked = std::chrono::steady_clock::now();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(125, 218),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(splash.UpdateStopRect, &release);
  });
  poll.start(20);
  // Accepted means the start-up went on to the main window after the stop.
  EXPECT_EQ(splash.exec(), QDialog::Accepted);
  ASSERT_NE(clicked, std::chrono::steady_clock::time_point{}) << "the downloads never began";
  // The downloads were still waiting for the site: the click ended them, not a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(5));
  const auto lines = splash.Log.LogLines();
  ASSERT_GE(lines.size(), 2u);
  // The second-to-last log line holds the user-stop message.
  EXPECT_EQ(lines[lines.size() - 2], Ansi("Обновление прервано пользователем"));
  EXPECT_EQ(mainWindows, 1);
  // No picture was written into the program folder.
  EXPECT_FALSE(test::FileExists(fFolder.Path("pub/images/a.gif")));
}

TEST_F(SplashTest, FirstStartOfANewVersionWithoutTheSiteAsksForTheConnectionOnce) {
  RecentFlash();
  // Two starts in a row. The first has no stored version and asks for the connection once; it
  // writes 2.05, so the second start asks nothing.
  for (int start = 1; start <= 2; ++start) {
    StartupUpdateDone = false;
    int dialogs = 0;
    int mainWindows = 0;
    // The dialog is rejected, and the start-up must still go on to one main window.
    test::WhenModalShownOf<TfConnectionSettings>([&](TfConnectionSettings& dialog) {
      ++dialogs;
      dialog.reject();
    });
    TfmUpdateSplash splash([&] { ++mainWindows; });
    splash.exec();
    EXPECT_EQ(mainWindows, 1) << start;
    EXPECT_EQ(dialogs, start == 1 ? 1 : 0) << start;
    EXPECT_TRUE(StartupUpdateDone);
    // Every address on the site is 404, so every list request fails.
    EXPECT_TRUE(splash.Processor->AllListsFailed);
    EXPECT_EQ(GetIniFile()->ReadString("Main", "CurrentVersion", ""), "2.05");
    EXPECT_GE(fSite.RequestCount(), 1u);
  }
}

TEST_F(SplashTest, NewClientExecutableClosesTheSplashWithoutAMainWindow) {
  RecentFlash();
  // The client flag is raised while the run goes on, as the package update would.
  fSite.SetHandler([](const test::TRecordedRequest&) {
    ClientUpdated = true;
    return test::TScriptedAnswer{test::HttpAnswer("404 Not Found", "")};
  });
  int mainWindows = 0;
  TfmUpdateSplash splash([&] { ++mainWindows; });
  // Rejected with no main window, and the start-up is not marked done.
  EXPECT_EQ(splash.exec(), QDialog::Rejected);
  EXPECT_EQ(mainWindows, 0);
  EXPECT_FALSE(StartupUpdateDone);
}

TEST_F(SplashTest, WarningKeepsTheMainWindowBackSevenSeconds) {
  // Without RecentFlash the warning is shown, which holds the main window back.
  GetIniFile()->WriteString("Main", "CurrentVersion", "2.05");  // no connection dialog
  TfmUpdateSplash splash([] {});
  const auto start = std::chrono::steady_clock::now();
  splash.exec();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The 200 ms margin covers the time between the splash's creation and the start measured here.
  EXPECT_GE(waited, std::chrono::milliseconds(kAlertMinimumMs - 200));  // from FormCreate on
  EXPECT_TRUE(StartupUpdateDone);
}

TEST_F(SplashTest, BackgroundRunWithoutDownloadsStaysHidden) {
  RecentFlash();
  StartupUpdateDone = true;
  TfmUpdateSplash splash(nullptr);
  // Called directly; with no download event the window is never shown, and the run has ended by
  // the time it returns.
  splash.RunBackgroundUpdate();
  EXPECT_FALSE(splash.isVisible());
  EXPECT_FALSE(splash.ShownInBackground);
  EXPECT_FALSE(splash.Running);
}

TEST_F(SplashTest, EscapeAndTheCloseBoxLeaveTheStartUpRunning) {
  RecentFlash();
  GetIniFile()->WriteString("Main", "CurrentVersion", "2.05");
  // Every request of the run takes a while, so the second try lands in the middle of it.
  fSite.SetHandler([](const test::TRecordedRequest&) {
    // 100 ms per request keeps the run busy when the second try arrives at 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return test::TScriptedAnswer{test::HttpAnswer("404 Not Found", "")};
  });
  int mainWindows = 0;
  int stillShown = 0;
  TfmUpdateSplash splash([&] { ++mainWindows; });
  auto tryToEscape = [&] {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&splash, &escape);
    QCloseEvent closeBox;
    // Marked spontaneous and delivered through notify so the close event looks like one from the
    // window system.
    QSpontaneKeyEvent::setSpontaneous(&closeBox);
    qApp->notify(&splash, &closeBox);  // as the window system delivers it
    if (splash.isVisible()) ++stillShown;
  };
  // Before the run begins (its 200 ms start delay) and while it runs.
  QTimer::singleShot(0, &splash, tryToEscape);
  QTimer::singleShot(400, &splash, tryToEscape);
  EXPECT_EQ(splash.exec(), QDialog::Accepted);
  // Both tries, before and during the run, left the splash visible.
  EXPECT_EQ(stillShown, 2);
  EXPECT_EQ(mainWindows, 1);
  EXPECT_TRUE(StartupUpdateDone);
  // Neither Escape nor the close box counts as a stop request.
  EXPECT_FALSE(splash.Log.CancelUpdate());
}

TEST_F(SplashTest, AMainWindowThatCannotBeMadeIsLoggedAndTheSplashStillCloses) {
  RecentFlash();
  GetIniFile()->WriteString("Main", "CurrentVersion", "2.05");
  // The callback throws to stand for a main window that cannot be made.
  TfmUpdateSplash splash([] { throw std::runtime_error("main window failed"); });
  // The splash still returns Accepted, and the start-up is still marked done.
  EXPECT_EQ(splash.exec(), QDialog::Accepted);
  EXPECT_TRUE(StartupUpdateDone);
  const std::string log = test::ReadWholeFile(fFolder.Path("VelmC2.log"));
  EXPECT_NE(log.find("main window failed"), std::string::npos) << log;
}
