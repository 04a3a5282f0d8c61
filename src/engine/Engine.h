// What both programs run once the start-up update is over, started and stopped in one place:
// the local proxy, the plug-ins and the statistics request where the program has windows, and
// the periodic update's timer. The process-wide objects it uses (AppSettings, Options, the
// plug-in table, SingleFileUpdater) are made before it by the start-up table (ProcessModules)
// and released after it.
#pragma once

#include <cstdint>
#include <functional>

#include "proxy/LocalProxy.h"

namespace velm {

// The windows' own steps, run by the engine in their places of the start; the headless tool
// leaves them empty.
struct TEngineWindows {
  // Runs one step of the start. The windows report a step that raised and go on with the next,
  // so the window opens with what could be made; without it a step's exception goes on to the
  // caller of Start.
  std::function<void(const std::function<void()>&)> RunStep;
  // After the proxy, before the plug-ins: the tab list.
  std::function<void()> AfterProxy;
  // After the statistics request: the plug-in menu, the start page, the update timer.
  std::function<void()> AfterStats;
};

// The periodic update: every IntervalMs while Enabled, from Options.
struct TAutoUpdatePlan {
  bool Enabled = true;
  int32_t IntervalMs = 0;
};
TAutoUpdatePlan AutoUpdatePlan();

class TEngine {
 public:
  struct TConfig {
    // The program has windows: the plug-ins are loaded and the statistics request reports them.
    bool Windows = false;
    // The proxy's port; kAppSettingsPort takes AppSettings' (0 takes a free one).
    int ProxyPort = kAppSettingsPort;
  };
  static constexpr int kAppSettingsPort = -1;

  explicit TEngine(TConfig config) : fConfig(config) {}
  // Stop.
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  // In this order: the local proxy (its listener, its workers, its log), the windows' AfterProxy,
  // the plug-ins (LoadPlugins), the statistics request with their report, the windows'
  // AfterStats. Once only; a second call does nothing.
  void Start(const TEngineWindows& windows = {});
  // The proxy's bind: waits up to timeoutMs for it to succeed or fail.
  TProxyListenState WaitProxy(int timeoutMs);
  // For a program without windows, on the calling thread: a whole update (update) every
  // AutoUpdatePlan interval while it is enabled, until stop() says so; looked at every 100 ms.
  void RunUpdateTimer(const std::function<bool()>& stop, const std::function<void()>& update);
  // Stops the proxy. When it returns, every thread the engine started has ended (a worker still
  // serving ends after its current request). The plug-ins stay loaded until the process ends.
  void Stop();

  bool Started() const { return fStarted; }

 private:
  void Step(const TEngineWindows& windows, const std::function<void()>& step);

  const TConfig fConfig;
  bool fStarted = false;
  bool fStopped = false;
};

}  // namespace velm
