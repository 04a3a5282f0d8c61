// Progress of an update run on the terminal. The update log's lines go out as UTF-8 text. On a
// terminal a package's downloads show as one status line redrawn in place (package, files done
// of files to fetch, bytes, speed, time left) instead of a line per downloaded file; failures and
// every other line still print above it. Without a terminal the lines print as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "update/UpdateProcessor.h"

namespace velm {

// What the status line shows besides the counts.
struct TDownloadRate {
  double BytesPerSecond = -1;  // below 0: not known yet
  double SecondsLeft = -1;     // below 0: not known yet
  double Seconds = 0;          // since the package's downloads began
  bool Over = false;           // the package's downloads have ended
};

class TConsoleUpdateLogger : public IUpdateLogger {
 public:
  // cancel: set by the stop signal; the running update ends at once. terminal: whether out is
  // one (found out by default).
  TConsoleUpdateLogger(std::FILE* out, const std::atomic<bool>& cancel);
  TConsoleUpdateLogger(std::FILE* out, const std::atomic<bool>& cancel, bool terminal);

  void OnEvent(uint8_t kind, const std::string& text) override;
  void OnDownloading(double progress) override;
  bool CancelUpdate() override { return fCancel.load(); }
  void RefreshUpdateProgress() override {}
  void OnDownloadProgress(const TDownloadProgress& progress) override;

  // The bar as drawn without a terminal: "[#####...............]  25%".
  static std::string ProgressBar(double progress, int width = 30);
  // The status line, at most columns characters wide (UTF-8 counted by characters):
  // "Обновление файлов графики Игры [######......] 523/2000 files  1.9 MB  310 KB/s  0:12 left".
  static std::string StatusLine(const std::string& titleUtf8, const TDownloadProgress& progress,
                                const TDownloadRate& rate, int columns);

 private:
  using TClock = std::chrono::steady_clock;

  void ClearBar();
  void DrawBar();
  void EndBar();
  void PrintLine(const std::string& cp1251);
  int Columns() const;
  TDownloadRate Rate() const;

  std::FILE* fOut;
  const std::atomic<bool>& fCancel;
  const bool fTerminal;
  std::mutex fMutex;
  std::string fPending;  // a step waiting for its result
  bool fBarShown = false;

  // The package's downloads, for the status line.
  std::string fTitle;
  TDownloadProgress fProgress;
  bool fBarActive = false;
  TClock::time_point fBegan, fDrawn;
  std::deque<std::pair<TClock::time_point, uint64_t>> fSamples;  // bytes over the last seconds
};

}  // namespace velm
