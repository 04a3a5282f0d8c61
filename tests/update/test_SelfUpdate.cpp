// Self-update with real processes, real files and fork/exec. The test executable itself plays
// the client processes of a hand-over; its roles run before the test framework starts and end
// the process (VELM_TEST_SELFUPDATE set):
//   "--hold-lock MS"  the old client: holds its folder's lock, hands over (StartSelfUpdate),
//                     keeps the lock MS more and ends;
//   "-selfupdate"     the replacing process (NAME.old-exe, or NAME.new-exe from an older
//                     client); VELM_TEST_SELFUPDATE_KILL names a step at which it kills itself;
//   no argument       a client start: the old or the new build (told apart by the bytes at the
//                     end of its file), which reports its main window and ends.
// New builds that cannot start are small signed programs: one crashes, one just ends.
#include "update/SelfUpdate.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "common/Debug.h"
#include "common/IniFile.h"
#include "platform/Encoding.h"
#include "platform/ProgramPath.h"
#include "platform/SingleInstance.h"
#include "signature/ClientSignature.h"
#include "support/Signing.h"
#include "support/TestFolder.h"
#include "update/ClientPackage.h"

namespace velm {
namespace {

constexpr const char* kRoleEnv = "VELM_TEST_SELFUPDATE";
constexpr const char* kWaitEnv = "VELM_TEST_SELFUPDATE_WAIT_MS";
constexpr const char* kReportWaitEnv = "VELM_TEST_SELFUPDATE_REPORT_MS";
constexpr const char* kKillEnv = "VELM_TEST_SELFUPDATE_KILL";
constexpr const char* kSilentEnv = "VELM_TEST_NEW_CLIENT_SILENT";
constexpr const char* kProbeEnv = "VELM_TEST_PROBE";
constexpr const char* kOldTag = "\nold build\n";
constexpr const char* kNewTag = "\nnew build\n";

const char* const kStepNames[] = {"Waited",  "Verified", "Written", "Replaced",
                                  "Watched", "Restored", "Recorded"};

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Written beside the executable under a temporary name and renamed, so a reader sees it whole.
void WriteMarker(const std::string& name, const std::string& text) {
  const std::string path = ExeDir() + name;
  std::ofstream(path + ".part", std::ios::binary) << text;
  std::rename((path + ".part").c_str(), path.c_str());
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

int gKillStep = -1;

void KillAtStep(TSelfUpdateStep step) {
  if (static_cast<int>(step) == gKillStep) raise(SIGKILL);
}

// "new" or "old": which build this file is.
std::string OwnBuild() {
  const std::string self = test::ReadWholeFile("/proc/self/exe");
  const std::string tail = self.substr(self.size() - std::min<size_t>(self.size(), 400));
  return tail.find(kNewTag) != std::string::npos ? "new" : "old";
}

int RunRoleIfAsked() {
  if (!std::getenv(kRoleEnv)) return 0;
  std::vector<std::string> args = OwnArguments();
  if (args.size() >= 3 && args[1] == "--hold-lock") {
    TSingleInstance lock(ExeDir());
    if (!lock.Acquire()) _exit(3);
    WriteMarker("handoff-result", StartSelfUpdate() ? "1" : "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    WriteMarker("holder-done", "1");
    _exit(0);
  }
  if (args.size() >= 2 && args[1] == kSelfUpdateSwitch) {
    WriteMarker("replacer-pid", std::to_string(getpid()));
    TDebug debug(ChangeFileExt(ExePath(), ".log"));
    Debug = &debug;
    if (const char* kill = std::getenv(kKillEnv))
      for (int i = 0; i < 7; ++i)
        if (std::string(kill) == kStepNames[i]) gKillStep = i;
    SetSelfUpdateStepHook(KillAtStep);
    const bool ok =
        SelfUpdate(EnvInt(kWaitEnv, kSelfUpdateWaitMs), EnvInt(kReportWaitEnv, kStartReportWaitMs));
    const bool holderDone = test::FileExists(ExeDir() + "holder-done");
    WriteMarker("selfupdate-result", std::string(ok ? "1" : "0") + (holderDone ? " after" : ""));
    Debug = nullptr;
    _exit(0);
  }
  if (args.size() == 1) {
    const std::string build = OwnBuild();
    if (std::getenv(kProbeEnv)) {
      WriteMarker("probe-" + build, "1");
      _exit(0);
    }
    if (build == "new" && std::getenv(kSilentEnv)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      _exit(0);
    }
    WriteMarker("restarted-" + build, "args=0 exe=" + ExePath());
    ReportClientStarted();
    _exit(0);
  }
  return 0;
}

const int kRoleRun = RunRoleIfAsked();

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitForFile(const std::string& path, int timeoutMs = 60000) {
  return WaitFor([&] { return test::FileExists(path); }, timeoutMs);
}

// Gone or a zombie: a process that is no child of ours and may not be reaped at once.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::string& value) : fName(name) {
    setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() { unsetenv(fName); }

 private:
  const char* fName;
};

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> found;
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0)
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.push_back(matches.gl_pathv[i]);
  globfree(&matches);
  return found;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A program folder with the old client "VelmC2" and a checked "VelmC2.new-exe", the same test
// program with other bytes at its end.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string self = test::ReadWholeFile("/proc/self/exe");
    fOldBytes = self + kOldTag;
    fNewBytes = test::Signed(self + kNewTag);
    PutNew(fNewBytes);
    test::WriteWholeFile(fOld, fOldBytes);
    chmod(fOld.c_str(), 0755);
  }
  void PutNew(const std::string& bytes) {
    test::WriteWholeFile(fNew, bytes);
    chmod(fNew.c_str(), 0755);
    const timespec siteDate[2] = {{kSiteDate, 0}, {kSiteDate, 0}};
    utimensat(AT_FDCWD, fNew.c_str(), siteDate, 0);
  }
  // What the old client does before it starts the replacing process.
  void KeepOld() {
    test::WriteWholeFile(fKept, fOldBytes);
    chmod(fKept.c_str(), 0755);
  }
  // Starts the replacing process from the kept copy, as the old client does, and waits for it.
  std::string RunReplacer(const std::string& from) {
    EXPECT_TRUE(RunProcess(QuoteCommandLineToken(from) + " -selfupdate"));
    EXPECT_TRUE(WaitForFile(fFolder.Path("selfupdate-result")));
    return test::ReadWholeFile(fFolder.Path("selfupdate-result"));
  }
  std::string Ini(const std::string& key) {
    return GetIniFile()->ReadString("Main", key, "<none>");
  }
  std::string Log() { return Cp1251ToUtf8(test::ReadWholeFile(fFolder.Path("VelmC2.log"))); }

  static constexpr time_t kSiteDate = 1588328430;  // 1 May 2020 10:20:30 UTC
  test::TTestProgramFolder fFolder{"VelmC2"};
  const std::string fOld = fFolder.Path("VelmC2");
  const std::string fNew = fFolder.Path("VelmC2.new-exe");
  const std::string fKept = fFolder.Path("VelmC2.old-exe");
  std::string fOldBytes, fNewBytes;
  TScopedEnv fRole{kRoleEnv, "1"};
};

TEST_F(SelfUpdateTest, OldClientHandsOverAndTheNewOneReplacesItAfterItEnded) {
  TScopedEnv wait(kWaitEnv, "30000");
  ASSERT_TRUE(RunProcess(QuoteCommandLineToken(fOld) + " --hold-lock 700"));

  ASSERT_TRUE(WaitForFile(fFolder.Path("restarted-new")));
  ASSERT_TRUE(WaitForFile(fFolder.Path("selfupdate-result")));
  EXPECT_EQ(test::ReadWholeFile(fFolder.Path("handoff-result")), "1");
  EXPECT_EQ(test::ReadWholeFile(fFolder.Path("selfupdate-result")), "1 after")
      << "the copy must wait until the old client has ended";
  EXPECT_EQ(test::ReadWholeFile(fFolder.Path("restarted-new")), "args=0 exe=" + fOld);

  EXPECT_TRUE(test::ReadWholeFile(fOld) == fNewBytes) << "the old name holds the new program";
  EXPECT_TRUE(test::ReadWholeFile(fNew) == fNewBytes) << "the .new-exe stays";
  EXPECT_TRUE(test::ReadWholeFile(fKept) == fOldBytes) << "the previous program is kept";
  struct stat st {};
  ASSERT_EQ(stat(fOld.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kSiteDate);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(Glob(fFolder.Path("VelmC2.started.*")).empty()) << "the report is taken";
  EXPECT_FALSE(test::FileExists(fFolder.Path("restarted-old")));
  EXPECT_EQ(Ini(kFailedClientFileKey), "<none>");
}

TEST_F(SelfUpdateTest, GivesUpWhenTheOldProcessNeverEnds) {
  TScopedEnv wait(kWaitEnv, "300");
  ASSERT_TRUE(RunProcess(QuoteCommandLineToken(fOld) + " --hold-lock 4000"));

  ASSERT_TRUE(WaitForFile(fFolder.Path("selfupdate-result"), 30000));
  EXPECT_EQ(test::ReadWholeFile(fFolder.Path("selfupdate-result")), "0");
  EXPECT_TRUE(test::ReadWholeFile(fOld) == fOldBytes) << "the old program is untouched";
  EXPECT_FALSE(test::FileExists(fFolder.Path("restarted-new")));
  // Let the stand-in end before its folder goes.
  EXPECT_TRUE(WaitForSingleInstanceRelease(fFolder.Dir(), 30000));
}

// One rule: a new build that ends before it reports its main window (it crashes, it just ends,
// ...) is undone: the previous program is put back and started, and the file is recorded by its
// counter and digest so that it is never installed again.
TEST_F(SelfUpdateTest, ANewBuildThatCannotStartIsRolledBack) {
  struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"crashes", test::Signed(test::Program("", true))},
      {"ends at once", test::Signed(test::Program())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* marker : {"selfupdate-result", "restarted-old", "VelmC2.log"})
      unlink(fFolder.Path(marker).c_str());
    test::WriteWholeFile(fOld, fOldBytes);
    PutNew(c.Bytes);
    KeepOld();
    EXPECT_EQ(RunReplacer(fKept), "1");
    ASSERT_TRUE(WaitForFile(fFolder.Path("restarted-old")));
    EXPECT_TRUE(test::ReadWholeFile(fOld) == fOldBytes) << "the previous program is back";
    EXPECT_EQ(ModeOf(fOld), 0755u);
    const TSignatureCheck check = CheckSignedBytes(c.Bytes, {}, kClientPublicKey);
    EXPECT_EQ(Ini(kFailedClientFileKey),
              std::to_string(test::kSignedCounter) + ":" + DigestHex(check.Digest));
    EXPECT_TRUE(TakeClientUpdateUndone());
    EXPECT_NE(Log().find("возвращается прежняя"), std::string::npos) << Log();
  }
}

TEST_F(SelfUpdateTest, ANewClientStillStartingWhenTheWaitEndsIsKept) {
  TScopedEnv silent(kSilentEnv, "1");
  TScopedEnv reportWait(kReportWaitEnv, "300");
  KeepOld();
  EXPECT_EQ(RunReplacer(fKept), "1");
  EXPECT_TRUE(test::ReadWholeFile(fOld) == fNewBytes);
  EXPECT_EQ(Ini(kFailedClientFileKey), "<none>");
  EXPECT_FALSE(test::FileExists(fFolder.Path("restarted-old")));
}

TEST_F(SelfUpdateTest, AStartedByAnOlderClientKeepsThePreviousProgramItself) {
  // An older client starts NAME.new-exe with "-selfupdate" and keeps no copy.
  EXPECT_EQ(RunReplacer(fNew), "1");
  ASSERT_TRUE(WaitForFile(fFolder.Path("restarted-new")));
  EXPECT_TRUE(test::ReadWholeFile(fOld) == fNewBytes);
  EXPECT_TRUE(test::ReadWholeFile(fKept) == fOldBytes);
}

// One rule: a new executable that is not this client's, signed, for this machine, and not the
// build that failed before, is never installed or started, by the old client nor by the
// replacing process.
TEST_F(SelfUpdateTest, ARefusedNewExecutableIsNeverInstalledOrStarted) {
  const std::string program = test::ReadWholeFile("/proc/self/exe") + kNewTag;
  const std::string failed = test::Signed(test::Program("failed before"));
  struct {
    const char* Name;
    std::string Bytes;
    const char* Reason;
  } cases[] = {
      {"unsigned", program, "подписи нет"},
      {"signed as the proxy", test::Signed(program, test::kSignedVersion, "velm-proxy"),
       "подписан как другой файл клиента: velm-proxy"},
      {"signed as the emulator's list",
       test::Signed("0123  a.js\n", test::kSignedVersion, "ruffle/SHA256SUMS"),
       "подписан как другой файл клиента: ruffle/SHA256SUMS"},
      {"not a program of this machine", test::Signed(std::string(3000, '\x01')),
       "это не программа для этого компьютера"},
      {"the build that did not start", failed, "пропущено: эта сборка клиента уже не запустилась"},
  };
  RecordFailedClientFile(CheckSignedBytes(failed, {}, kClientPublicKey));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const char* marker : {"selfupdate-result", "restarted-old", "VelmC2.log"})
      unlink(fFolder.Path(marker).c_str());
    unlink(fKept.c_str());
    PutNew(c.Bytes);
    // The old client refuses to hand over to it, and deletes it.
    EXPECT_FALSE(StartSelfUpdate());
    EXPECT_FALSE(test::FileExists(fNew));
    EXPECT_FALSE(test::FileExists(fKept));

    // Swapped in after the old client checked it: the replacing process refuses it too and
    // starts the previous program again.
    PutNew(c.Bytes);
    KeepOld();
    EXPECT_EQ(RunReplacer(fKept), "1");
    ASSERT_TRUE(WaitForFile(fFolder.Path("restarted-old")));
    EXPECT_TRUE(test::ReadWholeFile(fOld) == fOldBytes);
    EXPECT_FALSE(test::FileExists(fNew));
    EXPECT_FALSE(test::FileExists(fFolder.Path("restarted-new")));
    EXPECT_NE(Log().find("подпись файла не подтверждена (" + std::string(c.Reason) + ")"),
              std::string::npos)
        << Log();
  }
}

// SIGKILL of the replacing process at each step leaves VelmC2 whole: exactly the previous or the
// new program, with its run bits, and it starts.
TEST_F(SelfUpdateTest, KillingTheReplacingProcessAtAnyStepLeavesARunnableClient) {
  const std::string endsAtOnce = test::Signed(test::Program());
  struct {
    const char* Step;
    bool NewStarts;  // the new build reports its window; otherwise it ends at once
    bool NewInPlace;
  } cases[] = {
      {"Waited", true, false},    {"Verified", true, false},  {"Written", true, false},
      {"Replaced", true, true},   {"Watched", true, true},    {"Watched", false, true},
      {"Restored", false, false}, {"Recorded", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Step) + (c.NewStarts ? ", new build starts" : ", new build ends"));
    for (const char* marker : {"replacer-pid", "probe-old", "probe-new", "restarted-new"})
      unlink(fFolder.Path(marker).c_str());
    test::WriteWholeFile(fOld, fOldBytes);
    chmod(fOld.c_str(), 0755);
    const std::string newBytes = c.NewStarts ? fNewBytes : endsAtOnce;
    PutNew(newBytes);
    KeepOld();
    {
      TScopedEnv kill(kKillEnv, c.Step);
      ASSERT_TRUE(RunProcess(QuoteCommandLineToken(fKept) + " -selfupdate"));
      ASSERT_TRUE(WaitForFile(fFolder.Path("replacer-pid")));
      const pid_t replacer = std::atoi(test::ReadWholeFile(fFolder.Path("replacer-pid")).c_str());
      ASSERT_TRUE(WaitFor([&] { return ProcessEnded(replacer); }, 60000));
    }
    EXPECT_FALSE(test::FileExists(fFolder.Path("selfupdate-result"))) << "killed before its end";
    const std::string now = test::ReadWholeFile(fOld);
    EXPECT_TRUE(now == (c.NewInPlace ? newBytes : fOldBytes));
    EXPECT_EQ(ModeOf(fOld), 0755u);
    // It starts: the test program writes which build it is; the small program ends with 0.
    TScopedEnv probe(kProbeEnv, "1");
    const pid_t pid = StartChildProcess(fOld, {});
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (now == fOldBytes) {
      EXPECT_TRUE(test::FileExists(fFolder.Path("probe-old")));
    } else if (now == fNewBytes) {
      EXPECT_TRUE(test::FileExists(fFolder.Path("probe-new")));
    }
  }
}

TEST(SelfUpdateCommandLine, NamesTheKeptCopyAndTheSwitch) {
  {
    test::TTestProgramFolder folder("VelmC2");
    EXPECT_EQ(SelfUpdateCommandLine(), folder.Path("VelmC2.old-exe") + " -selfupdate");
    // The process is not a kept or new copy: there is nothing to replace.
    EXPECT_FALSE(SelfUpdate(100));
  }
  OverrideExePathForTesting("/opt/my games/VelmC2");
  EXPECT_EQ(SelfUpdateCommandLine(), "\"/opt/my games/VelmC2.old-exe\" -selfupdate");
  EXPECT_EQ(SplitCommandLine(SelfUpdateCommandLine())[1], "-selfupdate");
  OverrideExePathForTesting("");
}

TEST(RunProcess, SplitsTheCommandLineIntoProgramAndArguments) {
  struct {
    const char* Line;
    std::vector<std::string> Tokens;
  } cases[] = {
      {"/a/b -selfupdate", {"/a/b", "-selfupdate"}},
      {"  /a/b   x\ty ", {"/a/b", "x", "y"}},
      {"\"/my dir/b\" -selfupdate", {"/my dir/b", "-selfupdate"}},
      {"a\"b c\"d \"\"", {"ab cd", ""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.Line), c.Tokens) << c.Line;
}

TEST(RunProcess, ChildGetsTheCallersFolderAndEnvironmentAndLeavesNoZombie) {
  test::TTestProgramFolder folder;
  TScopedEnv var("VELM_TEST_RUNPROCESS", "value 1");
  ASSERT_TRUE(
      RunProcess("/bin/sh -c \"pwd > out.part; echo $VELM_TEST_RUNPROCESS >> out.part; "
                 "mv out.part out.txt\""));
  // Nothing of ours is left to wait for: the starter was reaped, the program is not our child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  ASSERT_TRUE(WaitForFile(folder.Path("out.txt"), 10000));
  std::string dir = folder.Dir();
  dir.pop_back();
  EXPECT_EQ(test::ReadWholeFile(folder.Path("out.txt")), dir + "\nvalue 1\n");
}

TEST(RunProcess, FailsForAProgramThatCannotBeStarted) {
  test::TTestProgramFolder folder;
  test::WriteWholeFile(folder.Path("not-runnable"), "#!/bin/sh\n");
  EXPECT_FALSE(RunProcess("/nonexistent/program -x"));
  EXPECT_FALSE(RunProcess(folder.Path("not-runnable")));
  EXPECT_FALSE(RunProcess("   "));
  EXPECT_EQ(StartChildProcess("/nonexistent/program", {}), -1);
  EXPECT_EQ(StartChildProcess(folder.Path("not-runnable"), {}), -1);
}

TEST(StartChildProcess, AddsAndReplacesEnvironmentEntries) {
  test::TTestProgramFolder folder;
  test::WriteWholeFile(folder.Path("env.sh"),
                       "#!/bin/sh\necho \"$VELM_TEST_A $VELM_TEST_B\" > env.part; mv env.part "
                       "env.txt\n");
  chmod(folder.Path("env.sh").c_str(), 0755);
  TScopedEnv a("VELM_TEST_A", "old");
  const pid_t pid = StartChildProcess(folder.Path("env.sh"), {"VELM_TEST_A=new", "VELM_TEST_B=b"});
  ASSERT_GT(pid, 0);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(test::ReadWholeFile(folder.Path("env.txt")), "new b\n");
}

}  // namespace
}  // namespace velm
