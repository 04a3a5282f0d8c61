// The engine's start and stop as both programs run it: the process-wide objects of the start-up
// table, a site on loopback, one plug-in in the program folder and browsers on the proxy.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Options.h"
#include "engine/Engine.h"
#include "engine/ProcessModules.h"
#include "platform/TCPBlockSocket.h"
#include "plugins/Plugins.h"
#include "proxy/HttpProxyThread.h"
#include "proxy/LocalProxy.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"

using namespace velm;
namespace fs = std::filesystem;

namespace {

// The threads of this process.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ProxyGet(const std::string& url, bool keepAlive) {
  return "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

// A program folder as a player's, with the recorder plug-in beside the program.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(VELM_TEST_PLUGIN_DIR "Recorder.so", fFolder.Path("Recorder.so"));
    fModules = std::make_unique<TProcessModules>(CoreProcessModules());
  }
  void TearDown() override { fModules.reset(); }

  test::TTestProgramFolder fFolder;
  std::unique_ptr<TProcessModules> fModules;
};

}  // namespace

TEST_F(EngineTest, StartsInTheDesignsOrderAndEveryThreadHasEndedWhenItStops) {
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  auto site = std::make_unique<test::TLoopbackHttpServer>();
  test::TScopedEnv root("VELM_SITE_ROOT", site->Url("/"));
  site->SetAnswer("/slow", {test::HttpAnswer("200 OK", "slow answer"), false, false, 1500});
  site->SetAnswer("/quick", test::HttpAnswer("200 OK", "quick"));

  TEngine engine({.Windows = true, .ProxyPort = 0});
  std::vector<std::string> seen;
  TEngineWindows windows;
  windows.AfterProxy = [&] {
    seen.push_back(engine.WaitProxy(5000) == TProxyListenState::Listening ? "proxy listening"
                                                                          : "proxy not listening");
    seen.push_back("plug-ins " + std::to_string(LoadedPlugins.size()));
  };
  windows.AfterStats = [&] {
    const auto requests = site->Requests();
    seen.push_back("plug-ins " + std::to_string(LoadedPlugins.size()));
    seen.push_back(requests.size() == 1 ? requests[0].Target.substr(0, 34) : "no statistics");
  };
  engine.Start(windows);
  EXPECT_EQ(seen, (std::vector<std::string>{"proxy listening", "plug-ins 0", "plug-ins 1",
                                            "/pub/clientstats.php?p=Recorder;Re"}));

  // One browser waits between two requests of a kept-alive connection; another's request is
  // being relayed when the stop comes.
  const std::string port = std::to_string(LocalProxyService()->BoundPort());
  TTCPBlockSocket idle, busy;
  idle.Connect("127.0.0.1", port);
  idle.SendString(ProxyGet(site->Url("/quick"), true));
  std::string quick;
  while (!quick.ends_with("quick") && idle.LastError() == 0) quick += idle.RecvPacket(5000);
  EXPECT_TRUE(quick.ends_with("quick")) << quick;
  busy.Connect("127.0.0.1", port);
  busy.SendString(ProxyGet(site->Url("/slow"), false));
  // The statistics, the quick page and the slow one have reached the site.
  ASSERT_TRUE(site->WaitForRequests(3));
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 1; }));
  EXPECT_GT(RunningProxyWorkers(), 0);

  engine.Stop();
  EXPECT_EQ(LocalProxyService(), nullptr);
  EXPECT_EQ(RunningProxyWorkers(), 0);
  // The worker finished its request before it ended: the browser has the whole answer.
  std::string answer;
  for (std::string piece; !(piece = busy.RecvPacket(2000)).empty();) answer += piece;
  EXPECT_TRUE(answer.ends_with("slow answer")) << answer;
  idle.RecvPacket(2000);
  EXPECT_NE(idle.LastError(), 0) << "the kept-alive connection was closed";

  // With the site gone too, the process has the threads it had before the engine started.
  site.reset();
  EXPECT_EQ(ThreadCount(), threadsBefore);
  // The plug-ins stay loaded until the process ends; the table's release empties it.
  EXPECT_EQ(LoadedPlugins.size(), 1u);
}

TEST_F(EngineTest, WithoutWindowsOnlyTheProxyRunsAndAStepsFailureReachesTheCaller) {
  test::TScopedEnv root("VELM_SITE_ROOT", "http://127.0.0.1:1/");
  {
    TEngine engine({.Windows = false, .ProxyPort = 0});
    engine.Start();
    EXPECT_EQ(engine.WaitProxy(5000), TProxyListenState::Listening);
    EXPECT_TRUE(LoadedPlugins.empty());
  }
  EXPECT_EQ(LocalProxyService(), nullptr) << "the engine's end stops it";

  // The windows go on after a step that raised; without their step runner it reaches Start's
  // caller, and the engine still stops what it started.
  TEngine engine({.Windows = false, .ProxyPort = 0});
  EXPECT_THROW(engine.Start({nullptr, [] { throw std::runtime_error("no tab list"); }, nullptr}),
               std::runtime_error);
  EXPECT_NE(LocalProxyService(), nullptr);
  engine.Stop();
  EXPECT_EQ(LocalProxyService(), nullptr);
  std::vector<std::string> ran;
  TEngine windowed({.Windows = false, .ProxyPort = 0});
  windowed.Start({[&](const std::function<void()>& step) {
                    try {
                      step();
                      ran.push_back("ok");
                    } catch (const std::exception& e) {
                      ran.push_back(e.what());
                    }
                  },
                  [] { throw std::runtime_error("no tab list"); }, [&] { ran.push_back("rest"); }});
  EXPECT_EQ(ran, (std::vector<std::string>{"ok", "no tab list", "rest", "ok"}));
}

TEST_F(EngineTest, TheHeadlessTimerFollowsTheOptionsAndEndsAtTheStop) {
  // The plan follows the options: minutes in milliseconds, off when the check box is cleared.
  Options->SetAutoUpdateInterval(3);
  Options->SetAutoUpdateEnable(false);
  EXPECT_EQ(AutoUpdatePlan().IntervalMs, 180000);
  EXPECT_FALSE(AutoUpdatePlan().Enabled);
  Options->SetAutoUpdateEnable(true);

  // A stop asked for before the first interval ends the timer without an update.
  TEngine engine({.Windows = false, .ProxyPort = 0});
  int updates = 0, looks = 0;
  const auto start = std::chrono::steady_clock::now();
  engine.RunUpdateTimer([&] { return ++looks > 3; }, [&] { ++updates; });
  EXPECT_EQ(updates, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
