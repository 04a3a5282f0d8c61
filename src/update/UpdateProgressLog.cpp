/*
 * Turns the update thread's events into a log of at most kSplashLogLines lines, a title and a
 * progress value, all under one mutex. The UI thread reads copies through Snapshot or LogLines,
 * and the two callbacks pass download starts and refreshes on to the window.
 */
#include "update/UpdateProgressLog.h"

#include "common/Debug.h"

namespace velm {

TUpdateProgressLog::TUpdateProgressLog(TCallbacks callbacks) : fCallbacks(std::move(callbacks)) {}

void TUpdateProgressLog::OnEvent(uint8_t kind, const std::string& text) {
  // A download start is handled before the lock is taken, so the callback runs unlocked and no
  // line is added.
  if (kind == kUpdEventDownload) {
    if (fCallbacks.DownloadBegins) fCallbacks.DownloadBegins();
    return;
  }
  std::lock_guard<std::mutex> lock(fLock);
  switch (kind) {
    case kUpdEventPackage:
      fTitle = text;
      fLines.push_back(text);
      break;
    case kUpdEventLine:
      fLines.push_back(text);
      break;
    case kUpdEventStep:
      fLines.push_back(text + " ... ");
      break;
    case kUpdEventResult:
    case kUpdEventError:
      // A result is appended to the step's line, so step "Load" then result "ok" shows "Load ...
      // ok".
      if (fLines.empty())
        fLines.push_back(text);
      else
        fLines.back() += text;
      break;
    default:
      break;
  }
  while (fLines.size() > kSplashLogLines) fLines.erase(fLines.begin());
}

bool TUpdateProgressLog::CancelUpdate() {
  return fCancelRequested || IsQuitRequested();
}

void TUpdateProgressLog::OnDownloading(double progress) {
  std::lock_guard<std::mutex> lock(fLock);
  fProgress = progress;
}

void TUpdateProgressLog::RefreshUpdateProgress() {
  if (fCallbacks.Refresh) fCallbacks.Refresh();
}

TUpdateProgressSnapshot TUpdateProgressLog::Snapshot() {
  std::lock_guard<std::mutex> lock(fLock);
  return {fLines, fTitle, fProgress};
}

std::vector<std::string> TUpdateProgressLog::LogLines() {
  std::lock_guard<std::mutex> lock(fLock);
  return fLines;
}

}  // namespace velm
