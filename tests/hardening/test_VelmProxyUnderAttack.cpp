// The shipped velm-proxy, started from a program folder laid out as a player's, against hostile
// sites, pages and local users, watched from outside: its resident memory through bodies and
// heads without end, loops back to itself, slow connections, framing that could be read two
// ways, a link planted in its mirror, and the mode of its settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SlowClients.h"
#include "net/DataLoader.h"
#include "platform/FileIO.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/ProxyLimits.h"
#include "proxy/ProxyTestSupport.h"
#include "support/ChildProcess.h"
#include "support/DemoSiteProcess.h"
#include "support/Sanitizers.h"
#include "support/StreamingUpstream.h"
#include "support/TestFolder.h"
#include "update/UpdateTestSite.h"

using namespace velm;
using namespace velm::test;
namespace fs = std::filesystem;

namespace {

// The goal: the whole program stays under 150 MB resident through each attack (checked where
// resident memory means what it says: not in the sanitizer builds).
constexpr long kResidentLimitKiB = 150L * 1000 * 1000 / 1024;

void ExpectUnderResidentLimit(long peakKiB, const char* attack) {
  if (kResidentMemoryComparable) {
    EXPECT_LT(peakKiB, kResidentLimitKiB) << attack;
  }
}
constexpr int64_t kMiB = 1 << 20;

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int FreePort() {
  TTCPBlockSocket probe;
  probe.Bind("127.0.0.1", "0");
  return probe.GetLocalPort();
}

std::string Get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
}

class VelmProxyUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = fs::temp_directory_path() / ("velm-attack-" + std::to_string(::getpid()));
    fs::remove_all(fRoot);
    fs::create_directories(fRoot / "client");
    fClientDir = (fRoot / "client").string() + "/";
    fs::copy_file(VELM_PROXY_EXE, fClientDir + "velm-proxy");
    fPort = FreePort();
  }
  void TearDown() override { fs::remove_all(fRoot); }

  std::unique_ptr<TChild> Tool(const std::string& option, const std::string& siteRoot) {
    std::vector<std::string> argv{"./velm-proxy"};
    if (!option.empty()) argv.push_back(option);
    return std::make_unique<TChild>(
        argv, fClientDir,
        std::vector<std::string>{"VELM_SITE_ROOT=" + siteRoot,
                                 "VELM_PROXY_PORT=" + std::to_string(fPort), "TZ=<+03>-3"});
  }
  static bool Listening(TChild& tool) {
    std::string line;
    while (tool.ReadLine(line, 60000))
      if (line.rfind("velm-proxy: listening on ", 0) == 0) return true;
    return false;
  }
  TTCPBlockSocket& Browser() {
    fBrowsers.push_back(std::make_unique<TTCPBlockSocket>());
    TTCPBlockSocket& c = *fBrowsers.back();
    c.Connect("127.0.0.1", std::to_string(fPort));
    c.ConvertLineEnd = true;
    return c;
  }
  // Forgets the process's peak resident size, so the next reading is the next attack's own.
  static void ResetPeak(const TChild& tool) {
    std::ofstream("/proc/" + std::to_string(tool.Pid()) + "/clear_refs") << "5";
  }
  std::string Log() const { return ReadWholeFile(fClientDir + "velm-proxy.log"); }

  fs::path fRoot;
  std::string fClientDir;
  int fPort = 0;
  std::vector<std::unique_ptr<TTCPBlockSocket>> fBrowsers;
};

}  // namespace

TEST_F(VelmProxyUnderAttack, StaysUnder150MBThroughBodiesAndHeadsWithoutEnd) {
  // The game site's missing file never ends; two other sites send heads without end.
  TStreamingUpstream site("HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n", -1);
  TStreamingUpstream hintLines("HTTP/1.1 100 Continue\r\n", -1,
                               "X-Hint: </a.css>; rel=preload\r\n");
  TStreamingUpstream hints("", -1, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
  auto tool = Tool("--no-update", site.Url("/"));
  ASSERT_TRUE(Listening(*tool));
  const long atStart = tool->PeakResidentKiB();

  ResetPeak(*tool);
  TTCPBlockSocket& miss = Browser();
  miss.SendString(Get(site.Url("/images/endless.swf")));
  int64_t relayed = 0;
  while (relayed < 512 * kMiB) {
    const std::string piece = miss.RecvPacket(10000);
    if (miss.LastError() != 0) break;
    relayed += static_cast<int64_t>(piece.size());
  }
  miss.CloseSocket();
  const long missPeak = tool->PeakResidentKiB();
  EXPECT_GE(relayed, 512 * kMiB) << "the relay stopped";
  ExpectUnderResidentLimit(missPeak, "an endless missing file");
  EXPECT_FALSE(FileExists(fClientDir + "pub/images/endless.swf"));

  ResetPeak(*tool);
  TTCPBlockSocket& lines = Browser();
  lines.SendString(Get(hintLines.Url("/lines")));
  std::string got;
  const int64_t linesSeen = ReadAllCounted(lines, &got, 4096, 10000);
  const long linesPeak = tool->PeakResidentKiB();
  // Nothing of the head goes on: at most the proxy's own page naming the cause.
  EXPECT_TRUE(linesSeen == 0 || got.starts_with("HTTP/1.0 502\r\n"))
      << "a head beyond the limits went on: " << got.substr(0, 200);
  ExpectUnderResidentLimit(linesPeak, "an endless interim head");

  ResetPeak(*tool);
  TTCPBlockSocket& interims = Browser();
  interims.SendString(Get(hints.Url("/hints")));
  const int64_t hintBytes = ReadAllCounted(interims, &got, 4096, 10000);
  const long hintsPeak = tool->PeakResidentKiB();
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
  EXPECT_EQ(hintBytes, static_cast<int64_t>(kMaxInterimAnswers * hint.size()));
  ExpectUnderResidentLimit(hintsPeak, "endless interim answers");

  std::printf(
      "velm-proxy resident peak: at start %ld KiB; endless missing file (%lld MiB relayed) %ld "
      "KiB; endless interim head %ld KiB; endless interim answers %ld KiB\n",
      atStart, static_cast<long long>(relayed / kMiB), missPeak, linesPeak, hintsPeak);
  const std::string log = Log();
  EXPECT_NE(log.find("Body not stored, larger than " + std::to_string(kMaxMissStoreBytes) +
                     " bytes - " + site.Url("/images/endless.swf")),
            std::string::npos)
      << log;
  tool->Signal(SIGTERM);
  EXPECT_EQ(tool->Wait(10000), 0);
}

TEST_F(VelmProxyUnderAttack, ManyLargeMissesAndUnfinishedHeadsTogetherStayUnder150MB) {
  // Every missing picture is answered with 48 MiB; 32 browsers ask for 32 of them at once.
  constexpr int64_t kBody = 48 * kMiB;
  TStreamingUpstream site(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", kBody);
  WriteWholeFile(fClientDir + "pub/images/probe.gif", "PROBE");
  auto tool = Tool("--no-update", site.Url("/"));
  ASSERT_TRUE(Listening(*tool));
  auto probe = [&] {
    TTCPBlockSocket& c = Browser();
    c.SendString(Get(site.Url("/images/probe.gif")));
    const std::string answer = ReadAnswer(c, 5000);
    return answer.ends_with("PROBE");
  };

  ResetPeak(*tool);
  std::atomic<int> whole{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 32; ++i)
    browsers.emplace_back([&, i] {
      TTCPBlockSocket c;
      c.Connect("127.0.0.1", std::to_string(fPort));
      c.SendString(Get(site.Url("/images/big" + std::to_string(i) + ".gif")));
      std::string start;
      const int64_t got = ReadAllCounted(c, &start, 4096, 10000);
      if (start.starts_with("HTTP/1.1 200 OK\r\n") && got > kBody) ++whole;
    });
  // The mirror answers while the misses are under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(probe()) << "no mirror answer beside the misses";
  for (auto& b : browsers) b.join();
  const long missesPeak = tool->PeakResidentKiB();
  EXPECT_EQ(whole.load(), 32) << "every browser gets its whole picture";
  ExpectUnderResidentLimit(missesPeak, "32 misses of 48 MiB at once");
  std::fprintf(stderr, "  32 misses of 48 MiB at once: peak %ld KiB\n", missesPeak);

  // 1,500 connections that each pile up 240 KB of header lines and never end their heads.
  ResetPeak(*tool);
  std::string head = "GET " + site.Url("/x") + " HTTP/1.1\r\n";
  while (head.size() < 240 * 1000) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  for (int i = 0; i < 1500; ++i) {
    TTCPBlockSocket& c = Browser();
    c.SendTimeout = 2000;
    c.SendString(head);
  }
  EXPECT_TRUE(probe()) << "no mirror answer beside the unfinished heads";
  const long headsPeak = tool->PeakResidentKiB();
  ExpectUnderResidentLimit(headsPeak, "1,500 unfinished heads of 240 KB");
  std::fprintf(stderr, "  1,500 unfinished heads of 240 KB: peak %ld KiB\n", headsPeak);
}

TEST_F(VelmProxyUnderAttack, LongConnectionsOfEveryKindLeaveItsMirrorAnswering) {
  // A site whose every answer promises a gigabyte, a site that never answers, a far end that
  // takes tunnels and never speaks.
  TStreamingUpstream endless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
                             int64_t{1} << 30);
  TRawUpstream silentSite;
  TTCPBlockSocket farEnd;
  farEnd.Bind("127.0.0.1", "0");
  farEnd.Listen();
  WriteWholeFile(fClientDir + "pub/images/probe.gif", "PROBE");
  auto tool = Tool("--no-update", endless.Url("/"));
  ASSERT_TRUE(Listening(*tool));
  ResetPeak(*tool);
  // 64 of each kind a page can open, beside 1,000 idle connections.
  TSlowClients idle(fPort, 1000, 0);
  for (int i = 0; i < 64; ++i) {
    Browser().SendString("CONNECT 127.0.0.1:" + std::to_string(farEnd.GetLocalPort()) +
                         " HTTP/1.1\r\n\r\n");
    Browser().SendString(Get(endless.Url("/unread" + std::to_string(i))));
    Browser().SendString(Get(silentSite.Url("/silent" + std::to_string(i))));
  }
  ASSERT_TRUE(silentSite.WaitHeads(64, 20000)) << silentSite.Heads();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // New browsers, one after another, get the picture from the mirror.
  double slowest = 0;
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    TTCPBlockSocket& c = Browser();
    c.SendString(Get(endless.Url("/images/probe.gif")));
    answered += ReadAnswer(c, 5000).ends_with("PROBE");
    slowest = std::max(slowest, Ms(std::chrono::steady_clock::now() - start));
    c.CloseSocket();
  }
  EXPECT_EQ(answered, 50) << "mirror answers beside the long connections";
  EXPECT_EQ(idle.Open(), 1000);
  const long peak = tool->PeakResidentKiB();
  ExpectUnderResidentLimit(peak, "64 tunnels, 64 unread answers, 64 silent sites, 1,000 idle");
  std::fprintf(stderr,
               "  beside 64 tunnels, 64 unread answers, 64 silent sites and 1,000 idle: 50 mirror "
               "answers, slowest %.1f ms; peak %ld KiB\n",
               slowest, peak);
  idle.Stop();
}

TEST_F(VelmProxyUnderAttack, ItsLoaderRefusesABuildPageWithoutEnd) {
  TStreamingUpstream site("HTTP/1.0 200 OK\r\n\r\n", -1);
  auto tool = Tool("--update-only", site.Url("/"));
  const std::string output = tool->ReadRest();
  EXPECT_EQ(tool->Wait(120000), 1) << output;  // no list was reached
  const long peak = tool->PeakResidentKiB();
  std::printf("velm-proxy --update-only against build pages without end: peak %ld KiB\n", peak);
  ExpectUnderResidentLimit(peak, "build pages without end");
  EXPECT_NE(Log().find("Body refused, raw body larger than " + std::to_string(kMaxRawBodySize) +
                       " bytes - " + site.Url("/")),
            std::string::npos)
      << Log();
}

TEST_F(VelmProxyUnderAttack, ItsUpdateOfSixLargePicturesSideBySideStaysUnder150MB) {
  // Six pictures of 100 MiB, fetched over the six connections at once (their answers all start
  // after the same pause): each goes to disk as it comes, so the whole program stays small, and
  // every picture lands whole with the site's date.
  constexpr int64_t kPicture = 100 * kMiB;
  TScopedTimeZone tz("<+03>-3");  // the tool's zone, for the dates read here
  TUpdateTestSite site;
  const TDateTime date = EncodeDateTime(2011, 2, 4, 9, 0, 0);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "images/big" + std::to_string(i) + ".gif";
    site.PutPatternFile(name, kPicture, date);
    site.SetAnswerDelay(name, 300);
  }
  auto tool = Tool("--update-only", site.Root());
  // Watched from outside while it runs: its resident size, every 20 ms.
  long polledKiB = 0;
  std::atomic<bool> running{true};
  std::thread watch([&] {
    const std::string status = "/proc/" + std::to_string(tool->Pid()) + "/status";
    while (running) {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
          polledKiB = std::max(polledKiB, std::atol(line.c_str() + 6));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string output = tool->ReadRest();
  const int exitCode = tool->Wait(300000);
  running = false;
  watch.join();
  EXPECT_EQ(exitCode, 0) << output;  // the lists were reached
  const long peak = tool->PeakResidentKiB();
  std::printf(
      "velm-proxy --update-only, six 100 MiB pictures side by side: peak %ld KiB (VmRSS polled "
      "%ld KiB)\n",
      peak, polledKiB);
  EXPECT_GT(polledKiB, 0) << "the process was never seen";
  ExpectUnderResidentLimit(peak, "six 100 MiB pictures fetched side by side");
  ExpectUnderResidentLimit(polledKiB, "six 100 MiB pictures, resident size polled");
  // The mirror is complete: every picture whole, dated as the site lists it, no temporary file.
  const std::string images = fClientDir + "pub/images/";
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back("big" + std::to_string(i) + ".gif");
  EXPECT_EQ(FolderEntries(images), expected) << Log();
  for (const std::string& name : expected) {
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(images + name)), kPicture) << name;
    EXPECT_TRUE(SameFileDate(GetFileDate(images + name), date)) << name;
  }
  const std::string start = ReadFileStart(images + "big5.gif", 46);
  for (size_t i = 0; i < start.size(); ++i)
    EXPECT_EQ(start[i], TStreamingUpstream::PatternByte(static_cast<int64_t>(i))) << i;
}

TEST_F(VelmProxyUnderAttack, HoldsAgainstLocalUsersPagesAndSitesBesideTheDemoSite) {
  TDemoSiteProcess demo((fRoot / "site").string() + "/");
  ASSERT_FALSE(demo.Url().empty());
  // Another local user has made a mirror folder a link to a folder of theirs.
  const std::string theirs = (fRoot / "theirs").string();
  fs::create_directories(theirs);
  fs::create_directories(fClientDir + "pub/images");
  fs::create_directory_symlink(theirs, fClientDir + "pub/images/units");
  {
    auto tool = Tool("--update-only", demo.Url());
    const std::string output = tool->ReadRest();
    EXPECT_EQ(tool->Wait(120000), 0) << output;
  }
  EXPECT_TRUE(fs::is_empty(theirs)) << "the update wrote outside the program folder";
  EXPECT_NE(Log().find("Refused to write below \"" + fClientDir + "pub/images/units/\""),
            std::string::npos)
      << Log();
  // The settings file the run wrote is its owner's alone; one the player opened stays open.
  struct stat st {};
  const std::string ini = fClientDir + "VelmC2.ini";
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
  fs::remove(fClientDir + "pub/images/units");

  auto tool = Tool("", demo.Url());
  ASSERT_TRUE(Listening(*tool));
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A thousand idle and two hundred trickling connections; a new browser is still served from
  // the mirror while they are open.
  TSlowClients slow(fPort, 1000, 200);
  for (int i = 0; i < 500 && slow.Open() < 1200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slow.Open(), 1200);
  std::string name;
  for (const auto& entry : fs::recursive_directory_iterator(fClientDir + "pub/images"))
    if (name.empty() && entry.path().extension() == ".gif")
      name = fs::relative(entry.path(), fClientDir + "pub").generic_string();
  ASSERT_FALSE(name.empty());
  auto start = std::chrono::steady_clock::now();
  TTCPBlockSocket& browser = Browser();
  browser.SendString(Get(demo.Url() + name));
  const std::string answer = ReadAnswer(browser, 10000);
  std::printf("velm-proxy beside %d slow connections: a new browser's local answer in %.1f ms\n",
              slow.Open(), Ms(std::chrono::steady_clock::now() - start));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nServer: localproxy\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(ReadWholeFile(fClientDir + "pub/" + name)));

  // A page asking the proxy for itself, by any of its names, gets the 502 page at once.
  const std::string own = std::to_string(fPort);
  std::string loop = "http://127.0.0.1:" + own + "/";
  for (int i = 0; i < 70; ++i) loop += "x://127.0.0.1:" + own + "/";
  for (const std::string& url : {loop, "http://localhost:" + own + "/", "/" + loop.substr(7)}) {
    start = std::chrono::steady_clock::now();
    TTCPBlockSocket& page = Browser();
    page.SendString(Get(url));
    EXPECT_TRUE(ReadAnswer(page, 10000).starts_with("HTTP/1.0 502\r\n")) << url;
    std::printf("velm-proxy asked for itself (%.40s...): the 502 page in %.1f ms\n", url.c_str(),
                Ms(std::chrono::steady_clock::now() - start));
  }

  // A site whose answer could be framed two ways reaches the browser framed one way.
  TStreamingUpstream twoWays(
      "HTTP/1.1 200 OK\r\nContent-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n", 15,
      "3\r\nabc\r\n0\r\n\r\n");
  TTCPBlockSocket& framed = Browser();
  framed.SendString(Get(twoWays.Url("/two-ways")));
  const std::string oneWay =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  EXPECT_EQ(framed.RecvBufferStr(oneWay.size(), 10000), oneWay);
  slow.Stop();
  tool->Signal(SIGTERM);
  EXPECT_EQ(tool->Wait(10000), 0);
}
