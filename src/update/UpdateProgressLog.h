// What a window shows of an update run, kept apart from the window: the log lines, the title and
// the progress, written by the update thread under one lock and read as whole snapshots by the
// UI thread. It is the run's progress sink; the window only draws its snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "update/UpdateProcessor.h"

namespace velm {

// The log keeps this many lines; the oldest go first.
inline constexpr size_t kSplashLogLines = 20;

struct TUpdateProgressSnapshot {
  std::vector<std::string> Lines;  // Windows-1251, oldest first
  std::string Title;
  double Progress = 0;  // 0: no bar
};

class TUpdateProgressLog : public IUpdateLogger {
 public:
  struct TCallbacks {
    // Update thread: a file download begins (kind 5); the window decides whether to show itself.
    std::function<void()> DownloadBegins;
    // UI thread, about every 100 ms while a run is waited for: draw the snapshot.
    std::function<void()> Refresh;
  };
  explicit TUpdateProgressLog(TCallbacks callbacks = {});

  // Update thread. A package's start sets the title and adds a line, a line is added as it is,
  // a step adds its text and " ... ", a result or an error finishes the last line (or makes the
  // first one); a download's start only calls DownloadBegins.
  void OnEvent(uint8_t kind, const std::string& text) override;
  void OnDownloading(double progress) override;
  // The stop button, or a quit request of the program: the run ends at once.
  bool CancelUpdate() override;
  void RefreshUpdateProgress() override;

  // The stop button: the downloads under way end and the run with them. A new run starts
  // without it.
  void RequestCancel() { fCancelRequested = true; }
  void ClearCancel() { fCancelRequested = false; }

  TUpdateProgressSnapshot Snapshot();
  std::vector<std::string> LogLines();

 private:
  TCallbacks fCallbacks;
  std::atomic<bool> fCancelRequested{false};
  std::mutex fLock;
  std::vector<std::string> fLines;
  std::string fTitle;
  double fProgress = 0;
};

}  // namespace velm
