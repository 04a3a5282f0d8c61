#include "update/SelfUpdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/AtomicFile.h"
#include "platform/Encoding.h"
#include "platform/ExecutableFiles.h"
#include "platform/ProgramPath.h"
#include "platform/SingleInstance.h"
#include "signature/ClientSignature.h"
#include "signature/ProgramHeader.h"
#include "update/ClientFiles.h"
#include "update/ClientPackage.h"
#include "update/TextLines.h"

namespace velm {
namespace {

constexpr int kPollMs = 50;

std::atomic<void (*)(TSelfUpdateStep)> gStepHook{nullptr};

void Step(TSelfUpdateStep step) {
  if (auto hook = gStepHook.load()) hook(step);
}

void LogError(const std::string& utf8) {
  if (Debug) Debug->LogError(Ansi("Самообновление: ") + Ansi(utf8), true);
}

void LogInfo(const std::string& utf8) {
  if (Debug) Debug->LogInfo(Ansi("Самообновление: ") + Ansi(utf8));
}

std::string ClientVersion() {
  return AppSettings ? AppSettings->GetClientVersion() : std::string();
}

bool StripSuffix(const std::string& path, std::string_view suffix, std::string& stem) {
  if (path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) != 0)
    return false;
  stem = path.substr(0, path.size() - suffix.size());
  return true;
}

// The new executable opened once: its signature, its header and the bytes copied into place all
// come through this descriptor, so a file put under its name after the check is never installed.
class TNewExecutable {
 public:
  explicit TNewExecutable(const std::string& newExe, const std::string& target)
      : fFd(open(newExe.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)) {
    std::string role;
    ClassifyClientFile(ExtractFileName(target), role);
    const std::string minVersion = ClientVersion();
    const TSignatureExpect expect = ExpectedRelease(minVersion, role, InstalledCounter(target));
    Check = CheckSignedDescriptor(fFd, expect, kClientPublicKey);
    std::string refused = RefusalReason(
        Check, expect, Check.Valid() && IsRunnableProgramDescriptor(fFd, Check.ContentLength));
    if (refused.empty() && IsFailedClientFile(Check)) refused = Ansi(kFailedBuildSkippedText);
    fVerified = refused.empty();
    if (!fVerified)
      LogError("подпись файла не подтверждена (" + Cp1251ToUtf8(refused) +
               "), новая версия не устанавливается - " + newExe);
  }
  ~TNewExecutable() {
    if (fFd >= 0) close(fFd);
  }
  TNewExecutable(const TNewExecutable&) = delete;
  TNewExecutable& operator=(const TNewExecutable&) = delete;

  bool Verified() const { return fVerified; }
  int Descriptor() const { return fFd; }
  TSignatureCheck Check;

 private:
  int fFd;
  bool fVerified = false;
};

// Written whole under a temporary name and renamed, so the reader never sees half of it.
void WriteWholeFile(const std::string& path, const std::string& text) {
  try {
    TAtomicFile file(path, 0644);
    file.Write(text);
    file.Commit();
  } catch (const EInOutError&) {
    // The replacing process then waits for the client's end instead.
  }
}

bool ReportNames(const std::string& report, pid_t pid) {
  FILE* f = std::fopen(report.c_str(), "re");
  if (!f) return false;
  char text[32] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  return std::string_view(text, n) == std::to_string(pid) + "\n";
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return "сигнал " + std::to_string(WTERMSIG(status));
  return "код " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

enum class TWatch { Reported, Ended, StillRunning };

// Starts the replaced executable as a child and waits for its report or its end.
TWatch WatchNewClient(const std::string& target, int reportWaitMs) {
  // A name of this process's own: a later hand-over by the new client never touches it.
  const std::string report = target + kStartedExtension + std::to_string(getpid());
  unlink(report.c_str());
  const pid_t pid = StartChildProcess(target, {std::string(kStartReportEnv) + "=" + report});
  if (pid < 0) {
    LogError("новая версия не запускается; возвращается прежняя - " + target);
    return TWatch::Ended;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reportWaitMs);
  for (;;) {
    if (ReportNames(report, pid)) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A report written just before the end still counts.
      if (ReportNames(report, pid)) break;
      LogError("новая версия завершилась (" + DescribeEnd(status) +
               ") до появления главного окна; возвращается прежняя");
      return TWatch::Ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      LogError(
          "новая версия не сообщила о главном окне за отведённое время, но работает; "
          "она остаётся");
      return TWatch::StillRunning;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  unlink(report.c_str());
  LogInfo("новая версия запущена");
  return TWatch::Reported;
}

// Starts the executable under its own name again; the result of SelfUpdate.
bool RestartClient(const std::string& target) {
  return RunProcess(QuoteCommandLineToken(target));
}

}  // namespace

void SetSelfUpdateStepHook(void (*hook)(TSelfUpdateStep)) {
  gStepHook = hook;
}

std::string SelfUpdateCommandLine() {
  return QuoteCommandLineToken(ExePath() + kOldExeExtension) + " " + kSelfUpdateSwitch;
}

bool StartSelfUpdate() {
  const std::string own = ExePath();
  const std::string newExe = own + kNewExeExtension;
  if (!TNewExecutable(newExe, own).Verified()) {
    unlink(newExe.c_str());
    return false;
  }
  if (!KeepCopyAs(own, own + kOldExeExtension)) {
    LogError("прежняя версия не сохранена как " + own + kOldExeExtension);
    return false;
  }
  if (!RunProcess(SelfUpdateCommandLine())) return false;
  // A client that was itself started by a replacing process has come this far: it runs.
  ReportClientStarted();
  return true;
}

bool SelfUpdate(int waitMs, int reportWaitMs) {
  const std::string own = ExePath();
  std::string target;
  const bool fromKeptCopy = StripSuffix(own, kOldExeExtension, target);
  if (!fromKeptCopy && !StripSuffix(own, kNewExeExtension, target)) return false;
  const std::string newExe = target + kNewExeExtension;
  const std::string oldExe = target + kOldExeExtension;
  // A running executable can be replaced at once here, so waiting for its file to become
  // deletable would not wait at all: wait for the old client to give up its lock instead.
  if (!WaitForSingleInstanceRelease(ExtractFilePath(own), waitMs)) return false;
  Step(TSelfUpdateStep::Waited);
  // Started by a client that keeps no copy of itself: keep it now, or there is no way back.
  if (!fromKeptCopy && !KeepCopyAs(target, oldExe)) return false;
  TNewExecutable verified(newExe, target);
  if (!verified.Verified()) {
    unlink(newExe.c_str());
    return RestartClient(target);
  }
  Step(TSelfUpdateStep::Verified);
  if (!CopyDescriptorOver(verified.Descriptor(), target, [] { Step(TSelfUpdateStep::Written); })) {
    LogError("новая версия не записана на место " + target);
    return RestartClient(target);
  }
  Step(TSelfUpdateStep::Replaced);
  const TWatch watched = WatchNewClient(target, reportWaitMs);
  Step(TSelfUpdateStep::Watched);
  if (watched != TWatch::Ended) return true;

  if (!KeepCopyAs(oldExe, target)) {
    LogError("прежняя версия не возвращена на место " + target);
    return RestartClient(oldExe);
  }
  Step(TSelfUpdateStep::Restored);
  RecordFailedClientFile(verified.Check);
  Step(TSelfUpdateStep::Recorded);
  return RestartClient(target);
}

void ReportClientStarted() {
  static std::atomic<bool> reported{false};
  const char* report = std::getenv(kStartReportEnv);
  if (!report || reported.exchange(true)) return;
  // Only the report file the replacing process named beside this executable.
  const std::string path = report;
  const std::string expected = ExePath() + kStartedExtension;
  if (path.compare(0, expected.size(), expected) != 0 ||
      path.find('/', expected.size()) != std::string::npos)
    return;
  WriteWholeFile(path, std::to_string(getpid()) + "\n");
}

}  // namespace velm
