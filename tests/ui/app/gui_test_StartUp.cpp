/*
 * Checks how the client starts up. An exception thrown by an event handler must end up in the
 * debug log. The browser check reads an in-memory registry, shows a critical message for a refused
 * version and requests the quit. A quit that is already pending must close the update splash
 * before any request reaches the site. The window module rows must install every seam in order,
 * and a second set, once released, must take the seams away again. Each test resets the globals it
 * touches so later tests start clean.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "GuiTestSupport.h"
#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/Registry.h"
#include "platform/ShellOpen.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"
#include "ui/app/VelmC2.h"
#include "ui/app/VelmUpdateSplash.h"
#include "ui/app/WindowModules.h"
#include "ui/browser/PluginTabHost.h"
#include "ui/widgets/QtText.h"
#include "ui/widgets/VelmApplication.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"
#include "update/UpdateThread.h"

using namespace velm;

namespace {

// An object whose handler lets an exception escape.
class TThrowingObject : public QObject {
 public:
  // Only QEvent::User throws; every other event goes on to the base class, so the object still
  // behaves as a normal QObject.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("handler failed");
    return QObject::event(e);
  }
};

}  // namespace

TEST(StartUp, ExceptionFromAnEventHandlerGoesToTheLogAndTheProgramGoesOn) {
  test::TTestProgramFolder folder;
  // The global log is pointed at a file in the temporary folder so the test can read back what was
  // written; it is deleted and nulled at the end so no later test sees a dangling pointer.
  Debug = new TDebug(folder.Path("VelmC2.log"));
  TThrowingObject object;
  QEvent event(QEvent::User);
  // The exception must not leave sendEvent: the call returns false, and the failure shows up only
  // in the log.
  EXPECT_FALSE(QApplication::sendEvent(&object, &event));
  const std::string log = test::ReadWholeFile(folder.Path("VelmC2.log"));
  // rfind with position 0 can only match at the start, so this checks that the log begins with the
  // prefix.
  EXPECT_EQ(log.rfind("Exception: ", 0), 0u) << log;
  EXPECT_NE(log.find("handler failed"), std::string::npos) << log;
  delete Debug;
  Debug = nullptr;
}

TEST(StartUp, BrowserCheckShowsTheErrorAndRequestsTheQuit) {
  struct Case {
    const char* version;
    bool good;
  } cases[] = {{"6.0.2900.2180", true}, {"9", false}, {"5.5", false}, {"", false}};
  for (const auto& c : cases) {
    auto registry = std::make_unique<TMemoryRegistry>();
    // For the empty case nothing is written, so the check finds no value rather than an empty one.
    if (*c.version)
      registry->WriteValue(TRegRoot::LocalMachine, kBrowserVersionKey, "Version",
                           TRegValue::FromString(c.version));
    SetRegistry(std::move(registry));
    QString shown;
    if (!c.good)
      test::WhenModalShownOf<QMessageBox>([&](QMessageBox& box) {
        shown = box.text();
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        box.accept();
      });
    EXPECT_EQ(CheckBrowserVersion(), c.good) << c.version;
    EXPECT_EQ(TVelmApplication::QuitRequested(), !c.good) << c.version;
    EXPECT_EQ(IsQuitRequested(), !c.good) << c.version;
    if (!c.good) {
      EXPECT_EQ(shown, UiText(kBrowserTooOldText)) << c.version;
    }
    // Clears the flag so the next case starts without a pending quit.
    TVelmApplication::CancelQuitRequest();
  }
  SetRegistry(nullptr);
}

TEST(StartUp, PendingQuitEndsTheSplashBeforeAnyUpdateStep) {
  test::TTestProgramFolder folder;
  test::TLoopbackHttpServer site;
  // Every site address resolves to the loopback server, so a request count of zero proves the
  // splash asked nothing.
  setenv("VELM_SITE_ROOT", site.Url("/").c_str(), 1);
  InitializeUpdateProcessor();
  CreateAppSettings();
  StartupUpdateDone = false;
  TVelmApplication::RequestQuit();
  int mainWindows = 0;
  {
    // The callback counts main windows. The block destroys the splash before the checks run.
    TfmUpdateSplash splash([&] { ++mainWindows; });
    EXPECT_EQ(splash.exec(), QDialog::Rejected);
  }
  EXPECT_EQ(mainWindows, 0);
  EXPECT_EQ(site.RequestCount(), 0u);
  EXPECT_FALSE(StartupUpdateDone);
  TVelmApplication::CancelQuitRequest();
  FinalizeUpdateProcessor();
  FreeAppSettings();
  unsetenv("VELM_SITE_ROOT");
}

namespace {

// Each seam's handler is swapped out and back in; true when one was installed.
bool ShellOpenInstalled() {
  // Swapping in an empty handler is the only way to read the current one. Moving it back restores
  // it unchanged.
  TShellOpenHandler handler = SetShellOpenHandler({});
  const bool installed = static_cast<bool>(handler);
  SetShellOpenHandler(std::move(handler));
  return installed;
}

bool UpdateWaitInstalled() {
  TUpdateWaitHandler handler = SetUpdateWaitHandler({});
  const bool installed = static_cast<bool>(handler);
  SetUpdateWaitHandler(std::move(handler));
  return installed;
}

}  // namespace

TEST(StartUp, TheWindowRowsInstallEverySeamInOrderAndReleaseThemAgain) {
  // In the client's table the plug-in host comes after the plug-in table and before the tabs.
  std::vector<std::string> names;
  // Names are collected in table order, so comparing iterators below compares positions.
  for (const TProcessModule& row : ProcessModulesWith(WindowModules())) names.push_back(row.Name);
  // A missing name yields end(), which compares after every found name; the ASSERT guards the one
  // name the other checks rely on.
  const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name); };
  ASSERT_NE(at("PluginTabs"), names.end());
  EXPECT_LT(at("Plugins"), at("PluginTabs"));
  EXPECT_LT(at("PluginTabs"), at("IETab"));
  EXPECT_LT(at("Common"), at("ExceptionHook"));

  // This test program installed the rows as the client does (gui_main).
  ASSERT_NE(PluginTabHost(), nullptr);
  // The plug-in host seam is filled by the tab host itself.
  EXPECT_EQ(PluginHost(), PluginTabHost());
  EXPECT_TRUE(ShellOpenInstalled());
  EXPECT_TRUE(UpdateWaitInstalled());
  RequestQuit();
  EXPECT_TRUE(TVelmApplication::QuitRequested());
  TVelmApplication::CancelQuitRequest();

  // A second set released again takes every seam away.
  { TProcessModules again(WindowModules()); }
  EXPECT_EQ(PluginHost(), nullptr);
  EXPECT_FALSE(ShellOpenInstalled());
  EXPECT_FALSE(UpdateWaitInstalled());
  EXPECT_FALSE(IsQuitRequested());
  // Runs every row's Initialize again so the seams are back for the tests that follow in this
  // program.
  for (const TProcessModule& row : WindowModules()) row.Initialize();
}
