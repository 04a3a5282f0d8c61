/*
 * Runs the start rules in the fixed order TStartupController::Run declares, with each visible step
 * and every wait left to the caller's callbacks.
 */
#include "update/StartupController.h"

#include <chrono>
#include <thread>

#include "common/UpdatePackageDesc.h"
#include "update/UpdateProcessor.h"

namespace velm {

namespace {
constexpr int kWaitStepMs = 10;
}

TStartupOutcome TStartupController::Run() {
  if (fCallbacks.QuitRequested && fCallbacks.QuitRequested()) return TStartupOutcome::Quit;
  fProcessor.RunUpdate();
  if (ClientUpdated) return TStartupOutcome::ClientUpdated;
  if (fProcessor.AllListsFailed && fProcessor.ClientVersionChanged() && fCallbacks.AskForConnection)
    fCallbacks.AskForConnection();
  if (SavesClientVersion) fProcessor.SaveClientVersion();
  if (WarningShownAt != 0) {
    // TDateTime counts days, so the difference times 86400000 is milliseconds; a warning shown
    // 5000 ms ago leaves about 2000 ms of 10 ms steps, slept here when no Wait callback is given.
    while ((Now() - WarningShownAt) * 86400000.0 < kAlertMinimumMs) {
      if (fCallbacks.Wait)
        fCallbacks.Wait(kWaitStepMs);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
  }
  return TStartupOutcome::Ready;
}

}  // namespace velm
