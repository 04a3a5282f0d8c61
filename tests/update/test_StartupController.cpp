// The start-up rules on their own, against a loopback site: what ends a start, when the
// connection is asked for, what is stored, and the warning's minimum time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "platform/DataFolder.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"
#include "update/SingleFileUpdate.h"
#include "update/StartupController.h"
#include "update/UpdatePackage.h"
#include "update/UpdateProcessor.h"
#include "update/UpdateProgressLog.h"

namespace velm::test {
namespace {

// A site that knows nothing: every file list fails.
class StartupControllerTest : public ::testing::Test {
 protected:
  StartupControllerTest() {
    setenv("VELM_SITE_ROOT", fSite.Url("/").c_str(), 1);
    fSite.SetHandler([this](const TRecordedRequest&) {
      if (fClientArrives) ClientUpdated = true;  // as the package update would
      return TScriptedAnswer{HttpAnswer("404 Not Found", "")};
    });
    fDebug = std::make_unique<TDebug>(fFolder.Path("VelmC2.log"));
    Debug = fDebug.get();
    InitializeUpdateProcessor();
    CreateAppSettings();
    ClientUpdated = false;
  }
  ~StartupControllerTest() override {
    ClientUpdated = false;
    FinalizeUpdateProcessor();
    FreeAppSettings();
    Debug = nullptr;
    unsetenv("VELM_SITE_ROOT");
  }
  static std::string StoredVersion() {
    return GetIniFile()->ReadString("Main", "CurrentVersion", "<none>");
  }

  TTestProgramFolder fFolder;
  TLoopbackHttpServer fSite;
  std::unique_ptr<TDebug> fDebug;
  TUpdateProgressLog fLog;
  TUpdateProcessor fProcessor{&fLog};
  bool fClientArrives = false;
  int fAsked = 0;
  TStartupCallbacks fCallbacks{nullptr, [this] { ++fAsked; }, nullptr};
};

}  // namespace

TEST_F(StartupControllerTest, APendingQuitEndsTheStartBeforeAnyRequest) {
  fCallbacks.QuitRequested = [] { return true; };
  TStartupController startup(fProcessor, fCallbacks);
  EXPECT_EQ(startup.Run(), TStartupOutcome::Quit);
  EXPECT_EQ(fSite.RequestCount(), 0u);
  EXPECT_EQ(StoredVersion(), "<none>");
}

TEST_F(StartupControllerTest, TheFirstStartOfAVersionWithoutTheSiteAsksOnceAndStoresTheVersion) {
  for (int start = 1; start <= 2; ++start) {
    TStartupController startup(fProcessor, fCallbacks);
    EXPECT_EQ(startup.Run(), TStartupOutcome::Ready) << start;
    EXPECT_TRUE(fProcessor.AllListsFailed) << start;
    EXPECT_EQ(fAsked, 1) << start;  // the second start of the same version asks nothing
    EXPECT_EQ(StoredVersion(), "2.05") << start;
  }
  // A version other than the stored one asks again.
  GetIniFile()->WriteString("Main", "CurrentVersion", "2.04");
  TStartupController startup(fProcessor, fCallbacks);
  startup.Run();
  EXPECT_EQ(fAsked, 2);
}

// velm-proxy runs the same start without storing the version: the client's own first start of a
// new version still asks for the connection after it.
TEST_F(StartupControllerTest, AStartThatDoesNotSaveTheVersionLeavesTheClientsFirstStartToIt) {
  TStartupController tool(fProcessor, {nullptr, nullptr, nullptr});
  tool.SavesClientVersion = false;
  EXPECT_EQ(tool.Run(), TStartupOutcome::Ready);
  EXPECT_EQ(StoredVersion(), "<none>");
  TStartupController client(fProcessor, fCallbacks);
  client.Run();
  EXPECT_EQ(fAsked, 1);
  EXPECT_EQ(StoredVersion(), "2.05");
}

TEST_F(StartupControllerTest, ANewClientExecutableEndsTheStartWithoutAskingOrStoring) {
  fClientArrives = true;
  TStartupController startup(fProcessor, fCallbacks);
  EXPECT_EQ(startup.Run(), TStartupOutcome::ClientUpdated);
  EXPECT_EQ(fAsked, 0);
  EXPECT_EQ(StoredVersion(), "<none>");
}

TEST_F(StartupControllerTest, TheWarningStaysUpItsMinimumTimeWhileTheCallerWaits) {
  int waits = 0;
  fCallbacks.Wait = [&](int milliseconds) {
    ++waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  };
  TStartupController startup(fProcessor, fCallbacks);
  // Shown almost the whole minimum time ago: the start goes on once it has passed.
  startup.WarningShownAt = Now() - (kAlertMinimumMs - 300) / 86400000.0;
  EXPECT_EQ(startup.Run(), TStartupOutcome::Ready);
  EXPECT_GE((Now() - startup.WarningShownAt) * 86400000.0, kAlertMinimumMs);
  EXPECT_GT(waits, 0);
}

// An installed program skips its client package without asking the site; that skip must not
// count as reaching it, or a site that is down would end full-check mode for good and the first
// start of a new version would never ask for the connection.
TEST_F(StartupControllerTest, InTheInstalledLayoutTheSkippedClientPackageNeitherReachesNorFails) {
  TInstalledProgramFolder program;
  ASSERT_TRUE(IsInstalledLayout());
  ASSERT_TRUE(PrepareDataDir());
  FilesUpdated = true;
  for (bool siteDown : {false, true}) {
    if (siteDown) fSite.Stop();
    GetIniFile()->WriteString("Main", "CurrentVersion", "2.04");
    TStartupController startup(fProcessor, fCallbacks);
    EXPECT_EQ(startup.Run(), TStartupOutcome::Ready);
    EXPECT_TRUE(fProcessor.AllListsFailed) << siteDown;
    EXPECT_FALSE(FilesUpdated) << siteDown;
    EXPECT_FALSE(GetIniFile()->ReadBool("Main", "UpdatedSuccessfully", false)) << siteDown;
    EXPECT_EQ(fAsked, siteDown ? 2 : 1);
  }
  for (const auto& request : fSite.Requests())
    EXPECT_EQ(request.Target.find("/info/client/"), std::string::npos) << request.Target;
  FilesUpdated = false;
}

}  // namespace velm::test
