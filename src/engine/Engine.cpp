/*
 * Runs the client's start sequence and the headless update timer. Start brings up the local proxy,
 * then, for windowed programs, loads plug-ins and reports them, with the windows' hooks in
 * between. Every start step goes through Step, so a window's RunStep can wrap it. Stop and the
 * destructor bring the proxy down once.
 */
#include "engine/Engine.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "common/Options.h"
#include "engine/AutoUpdateInterval.h"
#include "engine/ClientStats.h"
#include "plugins/Plugins.h"

namespace velm {
namespace {

// How often the headless timer looks at the clock and at the stop check.
constexpr int kTimerTickMs = 100;

}  // namespace

TAutoUpdatePlan AutoUpdatePlan() {
  // Before Options exists, the timer runs enabled with the table's default interval.
  if (!Options) return {true, AutoUpdateIntervalMs(kDefaultAutoUpdateInterval)};
  return {Options->AutoUpdateEnable(), AutoUpdateIntervalMs(Options->AutoUpdateInterval())};
}

TEngine::~TEngine() {
  Stop();
}

void TEngine::Step(const TEngineWindows& windows, const std::function<void()>& step) {
  if (windows.RunStep)
    windows.RunStep(step);
  else
    step();
}

void TEngine::Start(const TEngineWindows& windows) {
  if (fStarted) return;
  fStarted = true;
  Step(windows, [this] {
    // kAppSettingsPort selects the call without a port, which uses AppSettings' port.
    if (fConfig.ProxyPort == kAppSettingsPort)
      StartLocalProxy();
    else
      StartLocalProxy(fConfig.ProxyPort);
  });
  if (windows.AfterProxy) Step(windows, windows.AfterProxy);
  if (fConfig.Windows) {
    std::string report;
    // The report and the count live on Start's stack and pass from LoadPlugins to SendClientStats;
    // if RunStep swallows a failed load, the request still goes out with whatever was filled.
    int unknownCount = 0;
    Step(windows, [&] { LoadPlugins(report, unknownCount); });
    Step(windows, [&] { SendClientStats(report, unknownCount); });
  }
  if (windows.AfterStats) Step(windows, windows.AfterStats);
}

TProxyListenState TEngine::WaitProxy(int timeoutMs) {
  TLocalProxyService* service = LocalProxyService();
  return service ? service->WaitListenState(timeoutMs) : TProxyListenState::Stopped;
}

void TEngine::RunUpdateTimer(const std::function<bool()>& stop,
                             const std::function<void()>& update) {
  using TClock = std::chrono::steady_clock;
  // The first update waits a full interval. The plan is read again each time, so a changed
  // interval or enable setting applies from the next due time.
  auto due = TClock::now() + std::chrono::milliseconds(AutoUpdatePlan().IntervalMs);
  while (!stop()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimerTickMs));
    // The 100 ms tick bounds how long a stop request waits to be noticed.
    if (TClock::now() < due) continue;
    if (AutoUpdatePlan().Enabled) update();
    due = TClock::now() + std::chrono::milliseconds(AutoUpdatePlan().IntervalMs);
  }
}

void TEngine::Stop() {
  // Stopping before Start, or a second time, does nothing, so the destructor can always call it.
  if (!fStarted || fStopped) return;
  fStopped = true;
  StopLocalProxy();
}

}  // namespace velm
