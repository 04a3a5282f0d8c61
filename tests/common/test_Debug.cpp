/*
 * Exercises TDebug's log files in a temporary program folder. The tests cover the line layout with
 * its beeps, where a relative name is placed, whole lines under concurrent writers, file mode,
 * links, rotation, the summing of proxied requests and HandleException's layout. Lines splits a
 * file's text at CR LF and fails the test when the text does not end with one. TBeepCounter
 * installs a counting beep handler and restores the previous one when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Debug.h"
#include "platform/Beep.h"
#include "platform/ExceptionInfo.h"
#include "support/TestFolder.h"

using namespace velm;
using velm::test::ReadWholeFile;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Any text after the last CR LF is left out of the result, and this expectation records the
  // failure.
  EXPECT_EQ(start, text.size()) << "text must end with CR LF";
  return lines;
}

struct TBeepCounter {
  std::atomic<int> count{0};
  TBeepHandler previous;
  TBeepCounter() {
    // Each beep must come with the arguments 440 and 30; any other pair fails the test inside the
    // handler.
    previous = SetBeepHandler([this](int f, int ms) {
      EXPECT_EQ(f, 440);
      EXPECT_EQ(ms, 30);
      ++count;
    });
  }
  ~TBeepCounter() { SetBeepHandler(previous); }
};

}  // namespace

TEST(Debug, LineLayoutAndBeeps) {
  test::TTestProgramFolder folder;
  TBeepCounter beeps;
  TDebug log("VelmC2.log");
  log.LogInfo("started");
  // Passing true keeps the beep quiet, so the count stays 0. The plain LogError then beeps once,
  // and each LogException beeps once more, which reaches 3.
  log.LogError("quiet one", true);
  EXPECT_EQ(beeps.count, 0);
  log.LogError("loud one");
  EXPECT_EQ(beeps.count, 1);
  log.LogException(std::runtime_error("plain"));
  log.LogException(EExternal("Access violation", 0x0040ABCD));
  EXPECT_EQ(beeps.count, 3);

  auto lines = Lines(ReadWholeFile(folder.Path("VelmC2.log")));
  ASSERT_EQ(lines.size(), 6u);
  // The stamp is a dd.mm.yyyy date with an optional time, then one space. Each line starts with
  // its kind, a colon and a space.
  const std::string stamp = R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Info: " + stamp + "started"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("Error: " + stamp + "quiet one")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("Error: " + stamp + "loud one")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("Exception: " + stamp + "plain")));
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("Exception: " + stamp + "Access violation")));
  // EExternal adds a second line with the address as eight uppercase hex digits: 0x0040ABCD gives
  // 0040ABCD.
  EXPECT_EQ(lines[5], "EExternal: ExceptionAddress=0040ABCD");
}

TEST(Debug, RelativeNameLandsBesideTheExecutable) {
  test::TTestProgramFolder folder;
  // The working directory is moved elsewhere, so the log must still land in the program folder and
  // not in /tmp.
  ASSERT_EQ(chdir("/tmp"), 0);
  TDebug log("LocalProxy.log");
  EXPECT_EQ(log.LogFileName, folder.Path("LocalProxy.log"));
  log.WriteLine("one");
  log.WriteLine("two");  // appended, not replaced
  EXPECT_EQ(ReadWholeFile(folder.Path("LocalProxy.log")), "one\r\ntwo\r\n");
  TDebug absolute("/tmp/elsewhere/x.log");
  EXPECT_EQ(absolute.LogFileName, "/tmp/elsewhere/x.log");
}

TEST(Debug, ConcurrentWritersNeverInterleaveALine) {
  test::TTestProgramFolder folder;
  TDebug log("VelmC2.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.WriteLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(100 + t * 10, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(ReadWholeFile(folder.Path("VelmC2.log")));
  // 8 threads write 200 lines each, 1600 in all, so at most 80 of them may be lost.
  EXPECT_GT(lines.size(), 8u * 190);  // a line may be lost after five busy attempts, never torn
  const std::regex whole(R"(thread (\d) line (\d+) (.*))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = m[1].str()[0] - '0';
    EXPECT_EQ(m[3].str(), std::string(100 + t * 10, static_cast<char>('a' + t))) << line;
  }
}

// A log is the player's alone and cannot be turned against anything else: made 0600 (an older
// 0644 one is tightened), never written through a link planted in its place (the link goes, the
// target stays as it was), and under a flood it keeps its ceiling with one rotation.
TEST(Debug, LogsArePrivateOffLinksAndBelowTheirCeiling) {
  test::TTestProgramFolder folder;
  const std::string path = folder.Path("VelmC2.log");
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    // lstat, not stat, is used so that a symlink at the path reports its own mode and fails
    // S_ISREG.
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  TDebug log("VelmC2.log");
  log.LogInfo("first");
  EXPECT_EQ(modeOf(path) & 0777, 0600u);
  chmod(path.c_str(), 0644);
  log.LogInfo("second");
  EXPECT_EQ(modeOf(path) & 0777, 0600u);

  // A link planted in the log's place, to another file and to a missing one.
  for (const std::string& target : {folder.Path("victim.txt"), folder.Path("made-by-link")}) {
    if (target.ends_with("victim.txt")) test::WriteWholeFile(target, "precious");
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    log.LogInfo("after the link");
    EXPECT_TRUE(S_ISREG(modeOf(path))) << target;
    EXPECT_NE(ReadWholeFile(path).find("after the link"), std::string::npos);
  }
  EXPECT_EQ(ReadWholeFile(folder.Path("victim.txt")), "precious");
  EXPECT_FALSE(test::FileExists(folder.Path("made-by-link")));
  // A hard link to another file is not written either.
  unlink(path.c_str());
  // A hard link shares the victim's inode and looks like a regular file, so only the victim's
  // unchanged content is checked.
  ASSERT_EQ(link(folder.Path("victim.txt").c_str(), path.c_str()), 0);
  log.LogInfo("through a hard link");
  EXPECT_EQ(ReadWholeFile(folder.Path("victim.txt")), "precious");

  // A flood: 4 threads write 2.4 MB at a ceiling of 64 KiB.
  unlink(path.c_str());
  // 64 << 10 is 65536 bytes. The flood must leave the log and one rotated copy, .1, each at or
  // below this size and neither empty, with no .2.
  log.MaxFileBytes = 64 << 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 5000; ++i)
        log.WriteLine("flood " + std::to_string(t) + " " + std::to_string(i) +
                      std::string(100, 'x'));
    });
  for (auto& w : writers) w.join();
  log.WriteLine("the last line");
  for (const std::string& file : {path, path + ".1"}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_LE(static_cast<uint64_t>(st.st_size), log.MaxFileBytes.load()) << file;
    EXPECT_GT(st.st_size, 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    // Whole lines only: the file ends with CR LF.
    Lines(ReadWholeFile(file));
  }
  EXPECT_FALSE(test::FileExists(path + ".2"));
  // The line written after the flood must be in the current file, not only in the rotated one.
  EXPECT_NE(ReadWholeFile(path).find("the last line"), std::string::npos);
}

// The proxy's requests: no line each at the default level, one summary line at most per
// interval with their count; every address only when asked for.
TEST(Debug, ProxiedRequestsAreSummedUpUnlessEachIsAskedFor) {
  test::TTestProgramFolder folder;
  const std::string path = folder.Path("VelmC2.log");
  {
    // The variable is unset for this block, so per-request logging starts off.
    test::TScopedEnv each(kLogRequestsEnv, std::nullopt);
    TDebug log("VelmC2.log");
    EXPECT_FALSE(log.LogEachRequest);
    log.RequestSummaryMs = 200;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> browsers;
    std::atomic<int> sent{0};
    for (int t = 0; t < 4; ++t)
      browsers.emplace_back([&] {
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1100)) {
          log.LogRequest("http://127.0.0.1/images/a.gif?" + std::string(200, 'q'));
          ++sent;
        }
      });
    for (auto& b : browsers) b.join();
    const std::string text = ReadWholeFile(path);
    EXPECT_EQ(text.find("GetFile"), std::string::npos);
    const auto lines = Lines(text);
    EXPECT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 6u);  // 1.1 s at most one per 200 ms
    uint64_t counted = 0;
    const std::regex summary(R"(Info: .* Proxied requests: (\d+) in the last \d+ s .*)");
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, summary)) << line;
      counted += std::stoull(m[1].str());
    }
    // The summed counts must not exceed the requests sent and must cover more than half of them.
    EXPECT_LE(counted, static_cast<uint64_t>(sent.load()));
    EXPECT_GT(counted, static_cast<uint64_t>(sent.load()) / 2);
  }
  unlink(path.c_str());
  // With the variable set to "1", each request gets its own GetFile line holding the address.
  test::TScopedEnv each(kLogRequestsEnv, "1");
  TDebug log("VelmC2.log");
  EXPECT_TRUE(log.LogEachRequest);
  log.LogRequest("http://127.0.0.1/a.gif");
  EXPECT_NE(ReadWholeFile(path).find("GetFile: http://127.0.0.1/a.gif"), std::string::npos);
}

TEST(Debug, HandleExceptionLayoutAndQuitSilence) {
  test::TTestProgramFolder folder;
  TBeepCounter beeps;
  TDebug log("VelmC2.log");
  try {
    throw std::logic_error("broken state");
  } catch (...) {
    log.HandleException("Page: http://x/");
  }
  try {
    throw std::runtime_error("ends with dot.");
  } catch (...) {
    log.HandleException("");
  }
  bool quit = true;
  // The first hook returns quit, which is true here, so the third exception must leave no text in
  // the log.
  SetQuitRequestHooks({[&] { return quit; }, [] {}});
  try {
    throw std::runtime_error("after quit");
  } catch (...) {
    log.HandleException("x");
  }
  SetQuitRequestHooks({});
  EXPECT_EQ(beeps.count, 0);

  std::string text = ReadWholeFile(folder.Path("VelmC2.log"));
  auto lines = Lines(text);
  // The two exceptions make three lines each: a header, the message with a period added, and the
  // extra text indented by two spaces. A message that already ends in a dot gets no second one,
  // and an empty extra text gives an empty line.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(Exception: .+ Exception std::logic_error in module VelmC2 at 00000000\.)")))
      << lines[0];
  EXPECT_EQ(lines[1], "broken state.");
  EXPECT_EQ(lines[2], "  Page: http://x/");
  EXPECT_EQ(lines[4], "ends with dot.");
  EXPECT_EQ(lines[5], "");  // an empty extra text leaves an empty last line
  EXPECT_EQ(text.find("after quit"), std::string::npos);
  EXPECT_TRUE(log.Gate.IsSet());
}
