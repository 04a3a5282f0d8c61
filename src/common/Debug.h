// The debug log: time-stamped lines appended to a text file, one open-append-close per line
// with the file held exclusively, so threads and processes never interleave a line. The file is
// the player's alone (created 0600, a looser one tightened), never opened through a symbolic
// link, and kept below a size with one rotation.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "platform/Event.h"

namespace velm {

// A log file grows to this size; the line that would pass it first moves the file to NAME.1
// (replacing the one before), so a log never holds more than twice this on disk.
inline constexpr uint64_t kMaxLogFileBytes = uint64_t{4} << 20;
// At the default level the proxied requests are counted, and one line at most this often says
// how many came.
inline constexpr int kRequestSummaryIntervalMs = 60000;
// In the environment: "1" writes every proxied request's address (the level for tracing a fault).
inline constexpr const char* kLogRequestsEnv = "VELM_LOG_REQUESTS";

class TDebug {
 public:
  // A name without a folder is placed in the data folder (DataDir).
  explicit TDebug(const std::string& fileName);
  virtual ~TDebug() = default;
  TDebug(const TDebug&) = delete;
  TDebug& operator=(const TDebug&) = delete;

  // The local date and time, "10.12.2009 14:03:27 "; the time is left out at exactly midnight.
  virtual std::string TimeStamp();

  void WriteLine(const std::string& text);
  void LogInfo(const std::string& msg);
  // Unless quiet, a 440 Hz beep of 30 ms follows the line.
  void LogError(const std::string& msg, bool quiet = false);
  void LogException(const std::exception& e);
  // A request the proxy serves. Every address is a line only when LogEachRequest is set; by
  // default the requests are counted and summed up at most every kRequestSummaryIntervalMs.
  void LogRequest(const std::string& url);
  // Describes the exception being handled (call inside a catch block); UI thread only.
  void HandleException(const std::string& extra);

  std::string LogFileName;
  TEvent Gate{true, true};
  std::atomic<bool> Stopped{false};
  // From kLogRequestsEnv at creation.
  std::atomic<bool> LogEachRequest{false};
  // The size at which the file moves to NAME.1, and the requests' summary interval (tests lower
  // them).
  std::atomic<uint64_t> MaxFileBytes{kMaxLogFileBytes};
  std::atomic<int> RequestSummaryMs{kRequestSummaryIntervalMs};

 private:
  std::atomic<uint64_t> fRequestsCounted{0};
  std::atomic<int64_t> fLastSummaryMs{0};
};

// The process-wide log: the executable's name with ".log" in the data folder; created by the
// Common module.
extern TDebug* Debug;

// The exception being handled goes to the installed exception hook, or straight to the debug log
// when there is none. Call inside a catch block.
void ReportException();

// The application's quit request, as the windows define it. Without hooks no quit is pending.
struct TQuitRequestHooks {
  std::function<bool()> IsQuitRequested;
  std::function<void()> RequestQuit;
};
void SetQuitRequestHooks(TQuitRequestHooks hooks);
bool IsQuitRequested();
void RequestQuit();

// Common module: the data folder made when missing and set as the current folder (the program
// folder unless installed read-only), Debug created / freed.
void InitializeCommon();
void FinalizeCommon();

}  // namespace velm
