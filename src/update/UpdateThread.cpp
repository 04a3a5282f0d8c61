#include "update/UpdateThread.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "platform/Seam.h"
#include "update/UpdateProcessor.h"

namespace velm {
namespace {

TSeam<void(int)> gWait;

// RunUpdate refreshes the logger once per this many waits of kWaitSliceMs.
constexpr int kWaitSlices = 50;
constexpr int kWaitSliceMs = 2;

}  // namespace

TUpdateWaitHandler SetUpdateWaitHandler(TUpdateWaitHandler handler) {
  return gWait.Set(std::move(handler));
}

void UpdateWait(int milliseconds) {
  gWait.CallOr([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
               milliseconds);
}

std::thread TGlobalUpdateThread::Start(TUpdateProcessor* processor) {
  auto thread = std::make_unique<TGlobalUpdateThread>(processor);
  return std::thread([self = std::move(thread)] { self->Execute(); });
}

void TGlobalUpdateThread::Execute() {
  try {
    Processor->UpdateAll();
  } catch (const std::exception& e) {
    // The run ends here (a file list that does not decode, for one); the user is not told.
    if (Debug) Debug->LogException(e);
  } catch (...) {
    if (Debug) Debug->LogError("update thread: unknown exception", true);
  }
  // Last touch of the processor: RunUpdate may destroy it as soon as it sees this.
  Processor->Finished = true;
}

void TUpdateProcessor::RunUpdate() {
  Finished = false;
  // The run's thread is joined when the wait ends, also when a refresh of the logger raised.
  struct TJoined {
    std::thread thread;
    ~TJoined() {
      if (thread.joinable()) thread.join();
    }
  } worker{TGlobalUpdateThread::Start(this)};
  while (!Finished) {
    if (Logger) Logger->RefreshUpdateProgress();
    for (int i = 0; i < kWaitSlices && !Finished; ++i) UpdateWait(kWaitSliceMs);
  }
  // The run's last lines are shown too: a quick run would otherwise end before the first
  // refresh saw any of them (a line saying an update was undone, above all).
  if (Logger) Logger->RefreshUpdateProgress();
}

void TUpdateProcessor::UpdateAll() {
  // The flags change only at the end: a cancelled or broken run leaves them as they were. Only a
  // package that asked the site says whether it was reached: a skipped one counts neither way.
  bool allFailed = true;
  for (const TUpdatePackageDesc& package : AppSettings->Packages) {
    if (StartupUpdateDone && !package.InBackground) continue;
    TListOutcome outcome = TListOutcome::Reached;
    if (!UpdatePackage(package, outcome)) return;
    if (outcome == TListOutcome::Reached) allFailed = false;
  }
  AllListsFailed = allFailed;
  if (FullCheck && !AllListsFailed)
    GetIniFile()->WriteBool(kUpdateSection, kUpdatedSuccessfullyKey, true);
  FilesUpdated = !AllListsFailed;
}

bool TUpdateProcessor::ClientVersionChanged() {
  return GetIniFile()->ReadString(kUpdateSection, kCurrentVersionKey, "") !=
         AppSettings->GetClientVersion();
}

void TUpdateProcessor::SaveClientVersion() {
  GetIniFile()->WriteString(kUpdateSection, kCurrentVersionKey, AppSettings->GetClientVersion());
}

}  // namespace velm
