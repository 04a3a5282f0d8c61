#include "common/Debug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "common/AppSettings.h"
#include "platform/Beep.h"
#include "platform/DataFolder.h"
#include "platform/DateTime.h"
#include "platform/ExceptionHook.h"
#include "platform/ExceptionInfo.h"
#include "platform/ProgramPath.h"
#include "platform/Seam.h"

namespace velm {

TDebug* Debug = nullptr;

namespace {

constexpr int kOpenAttempts = 5;
constexpr int kMaxRetryWaitMs = 50;
constexpr size_t kMaxDescription = 511;

// Writers of one process queue here instead of colliding on the file lock and sleeping; the
// exclusive lock on the file still keeps other processes' lines apart.
std::mutex gAppendMutex;
TSeam<bool()> gIsQuitRequested;
TSeam<void()> gRequestQuit;

int RandomWaitMs() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<int>(rng() % kMaxRetryWaitMs);
}

constexpr mode_t kLogFileMode = 0600;

// What became of a line: written; the file held by another writer (wait a little); the file
// moved or a planted link removed (try again at once); or no file of ours to write (dropped).
enum class TAppend { Written, Held, Again, Refused };

// Opens the log for appending: never through a symbolic link (one planted in its place is
// removed, and the next attempt makes a file of our own), only a regular file with one name, and
// readable by the player alone. -1 when it cannot be had.
int OpenLog(const std::string& path, TAppend& why) {
  why = TAppend::Refused;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                kLogFileMode);
  if (fd < 0) {
    if (errno == ELOOP && unlink(path.c_str()) == 0) why = TAppend::Again;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, kLogFileMode);  // one an earlier build made 0644
  return fd;
}

// True while fd is still the file the path names (another writer may have rotated it).
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Exclusive, non-blocking: a writer that finds the file held waits a little and tries again.
// A line that would take the file past maxBytes first moves it to NAME.1.
TAppend AppendExclusive(const std::string& path, const std::string& bytes, uint64_t maxBytes) {
  TAppend why;
  int fd = OpenLog(path, why);
  if (fd < 0) return why;
  TAppend result = TAppend::Held;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat st {};
    if (!StillNamed(fd, path)) {
      result = TAppend::Again;  // rotated meanwhile: the next attempt opens the new file
    } else if (fstat(fd, &st) == 0 && st.st_size > 0 &&
               static_cast<uint64_t>(st.st_size) + bytes.size() > maxBytes) {
      // The older rotation goes; this file becomes it, and the next attempt starts a new one.
      result =
          std::rename(path.c_str(), (path + ".1").c_str()) == 0 ? TAppend::Again : TAppend::Refused;
    } else {
      // The line is handed to the file in one write; a short write is not retried.
      if (lseek(fd, 0, SEEK_END) >= 0) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        (void)written;
      }
      result = TAppend::Written;
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return result;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string TwoDigits(int v) {
  char buf[4] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return buf;
}

}  // namespace

TDebug::TDebug(const std::string& fileName)
    : LogFileName(fileName.find('/') == std::string::npos ? DataDir() + fileName : fileName) {
  const char* each = std::getenv(kLogRequestsEnv);
  LogEachRequest = each && std::strcmp(each, "1") == 0;
  fLastSummaryMs = SteadyMs();
}

std::string TDebug::TimeStamp() {
  TDateTime now = Now();
  int y, mo, d, h, mi, s, ms;
  DecodeDate(now, y, mo, d);
  DecodeTime(now, h, mi, s, ms);
  std::string r = TwoDigits(d) + "." + TwoDigits(mo) + "." + std::to_string(y);
  if (h != 0 || mi != 0 || s != 0 || ms != 0)
    r += " " + TwoDigits(h) + ":" + TwoDigits(mi) + ":" + TwoDigits(s);
  return r + " ";
}

void TDebug::WriteLine(const std::string& text) {
  const std::string line = text + "\r\n";
  bool wait = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(RandomWaitMs()));
    TAppend result;
    {
      std::lock_guard<std::mutex> lock(gAppendMutex);
      result = AppendExclusive(LogFileName, line, MaxFileBytes);
    }
    if (result == TAppend::Written || result == TAppend::Refused) return;
    wait = result == TAppend::Held;
  }
}

void TDebug::LogRequest(const std::string& url) {
  if (LogEachRequest) {
    LogInfo("GetFile: " + url);
    return;
  }
  ++fRequestsCounted;
  const int64_t now = SteadyMs();
  int64_t last = fLastSummaryMs;
  if (now - last < RequestSummaryMs || !fLastSummaryMs.compare_exchange_strong(last, now)) return;
  const uint64_t n = fRequestsCounted.exchange(0);
  LogInfo("Proxied requests: " + std::to_string(n) + " in the last " +
          std::to_string((now - last) / 1000) + " s (every address with " + kLogRequestsEnv +
          "=1)");
}

void TDebug::LogInfo(const std::string& msg) {
  WriteLine("Info: " + TimeStamp() + msg);
}

void TDebug::LogError(const std::string& msg, bool quiet) {
  WriteLine("Error: " + TimeStamp() + msg);
  if (!quiet) Beep(440, 30);
}

void TDebug::LogException(const std::exception& e) {
  WriteLine("Exception: " + TimeStamp() + e.what());
  if (const auto* ext = dynamic_cast<const EExternal*>(&e))
    WriteLine("EExternal: ExceptionAddress=" + Hex8(ext->ExceptionAddress));
  Beep(440, 30);
}

void TDebug::HandleException(const std::string& extra) {
  if (Stopped || IsQuitRequested()) return;
  for (;;) {
    TWaitResult r = Gate.WaitFor(20);
    if (r == TWaitResult::Signaled) break;
    if (r == TWaitResult::Timeout) continue;
    Stopped = true;
    RequestQuit();
    return;
  }
  Gate.ResetEvent();
  TExceptionInfo info = CurrentExceptionInfo();
  std::string desc = "Exception " + info.ClassName + " in module " + info.ModuleName + " at " +
                     Hex8(info.RelativeAddress) + ".\r\n" + info.Message;
  if (!info.Message.empty() && info.Message.back() != '.') desc += ".";
  desc += "\r\n";
  if (desc.size() > kMaxDescription) desc.resize(kMaxDescription);
  WriteLine("Exception: " + TimeStamp() + desc + (extra.empty() ? "" : "  " + extra));
  Gate.SetEvent();
}

void ReportException() {
  if (!CallExceptionHook() && Debug) Debug->HandleException("");
}

void SetQuitRequestHooks(TQuitRequestHooks hooks) {
  gIsQuitRequested.Set(std::move(hooks.IsQuitRequested));
  gRequestQuit.Set(std::move(hooks.RequestQuit));
}

bool IsQuitRequested() {
  return gIsQuitRequested.Call();
}

void RequestQuit() {
  gRequestQuit.Call();
}

void InitializeCommon() {
  // The data folder is the program folder unless the program is installed read-only; it is
  // made on the first start of an installed program.
  // A refused data folder is not entered; the programs say why and end (DataDirRefusal).
  if (PrepareDataDir()) SetCurrentDirToDataDir();
  Debug = new TDebug(ChangeFileExt(ExtractFileName(ExePath()), ".log"));
}

void FinalizeCommon() {
  delete Debug;
  Debug = nullptr;
  FreeAppSettings();
}

}  // namespace velm
