// velm-proxy as a player runs it, against the demo site: the start-up update fills the mirror,
// then a browser-like client (curl through the proxy) gets the game graphics from the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileIO.h"
#include "platform/TCPBlockSocket.h"
#include "support/ChildProcess.h"
#include "support/TestFolder.h"
#include "update/UpdatePackage.h"

using namespace velm;
using velm::test::TChild;
namespace fs = std::filesystem;

namespace {

int FreePort() {
  TTCPBlockSocket probe;
  probe.Bind("127.0.0.1", "0");
  return probe.GetLocalPort();
}

// The site's request log lines whose target is exactly the given one.
int SiteRequests(const std::string& siteDir, const std::string& target) {
  std::ifstream log(siteDir + "requests.log");
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() > 4 && fields[4] == target) ++count;
  }
  return count;
}

// The connections over which the site answered targets beginning with prefix.
std::set<std::string> SiteConnections(const std::string& siteDir, const std::string& prefix) {
  std::ifstream log(siteDir + "requests.log");
  std::set<std::string> connections;
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() > 4 && fields[4].starts_with(prefix)) connections.insert(fields[1]);
  }
  return connections;
}

// A plain GET of the site (no proxy): the body.
std::string SiteGet(int port, const std::string& path) {
  TTCPBlockSocket s;
  s.Connect("127.0.0.1", std::to_string(port));
  s.SendString("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string all;
  for (;;) {
    std::string piece = s.RecvPacket(10000);
    if (s.LastError() != 0) break;
    all += piece;
  }
  size_t body = all.find("\r\n\r\n");
  return body == std::string::npos ? "" : all.substr(body + 4);
}

// curl through the proxy: the status code, with the body in body.
int CurlThrough(int proxyPort, const std::string& url, std::string& body) {
  std::string cmd = "curl -s -S --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort) +
                    " -o - -w '\\n%{http_code}' '" + url + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return -1;
  body = out.substr(0, nl);
  return std::atoi(out.c_str() + nl + 1);
}

class VelmProxyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v curl > /dev/null && command -v python3 > /dev/null") != 0)
      GTEST_SKIP() << "curl and python3 are needed";
    fRoot = fs::temp_directory_path() / ("velm-tool-" + std::to_string(::getpid()));
    fs::remove_all(fRoot);
    fs::create_directories(fRoot / "client");
    fClientDir = (fRoot / "client").string() + "/";
    fSiteDir = (fRoot / "site").string() + "/";
    fs::copy_file(VELM_PROXY_EXE, fClientDir + "velm-proxy");
    fSite = std::make_unique<TChild>(
        std::vector<std::string>{"python3",
                                 std::string(VELM_SOURCE_DIR) + "/tools/demo-site/demo_site.py",
                                 "--port", "0", "--root", fSiteDir},
        "", std::vector<std::string>{"TZ=" + fZone});
    std::string line;
    ASSERT_TRUE(fSite->ReadLine(line)) << "the demo site did not start";
    size_t at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    fSitePort = std::atoi(line.c_str() + at + 17);
    fSiteRoot = "http://127.0.0.1:" + std::to_string(fSitePort) + "/";
    fProxyPort = FreePort();
  }
  void TearDown() override {
    fSite.reset();
    if (!fRoot.empty()) fs::remove_all(fRoot);
  }
  std::unique_ptr<TChild> Tool(const std::string& option, int terminalColumns = 0) {
    std::vector<std::string> argv{"./velm-proxy"};
    if (!option.empty()) argv.push_back(option);
    return std::make_unique<TChild>(
        argv, fClientDir,
        std::vector<std::string>{"VELM_SITE_ROOT=" + fSiteRoot,
                                 "VELM_PROXY_PORT=" + std::to_string(fProxyPort), "TZ=" + fZone},
        terminalColumns);
  }
  // A control address of the demo site.
  void Control(const std::string& command) { SiteGet(fSitePort, "/_demo/" + command); }

  const std::string fZone = "<+03>-3";
  fs::path fRoot;
  std::string fClientDir, fSiteDir, fSiteRoot;
  int fSitePort = 0, fProxyPort = 0;
  std::unique_ptr<TChild> fSite;
};

}  // namespace

TEST_F(VelmProxyTool, UpdatesTheMirrorThenServesItThroughTheProxy) {
  test::TScopedTimeZone zone(fZone.c_str());
  {
    auto tool = Tool("--update-only");
    std::string output = tool->ReadRest();
    ASSERT_EQ(tool->Wait(), 0) << output;
    EXPECT_NE(output.find("== "), std::string::npos) << output;
    EXPECT_NE(output.find("100%"), std::string::npos) << output;
    // Not a terminal: every downloaded file has its line, as in the splash's log.
    EXPECT_NE(output.find("Загрузка map.swf [1kb]. Oк"), std::string::npos) << output;
  }
  // Every game file of the site's list is in the mirror, with the site's bytes and date.
  std::string list = SiteGet(fSitePort, "/pub/filelist.php");
  std::stringstream lines(list);
  std::string line, first;
  std::vector<std::string> plain;  // pictures whose names need no coding
  std::getline(lines, line);
  int files = 0;
  while (std::getline(lines, line)) {
    std::string name;
    TDateTime date;
    if (!ParseFileListLine(line, name, date)) continue;
    ++files;
    std::string local = fClientDir + "pub/" + name;
    ASSERT_TRUE(test::FileExists(local)) << name;
    EXPECT_NEAR(GetFileDate(local), date, kOneSecond) << name;
    if (name.ends_with(".gif") && name.find('%') == std::string::npos &&
        std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; }))
      plain.push_back(name);
    if (first.empty() && !plain.empty()) first = plain.front();
  }
  EXPECT_GE(files, 60);
  ASSERT_FALSE(first.empty());
  ASSERT_GE(plain.size(), 6u);
  // The pictures came over several connections at once, six at most.
  const size_t connections = SiteConnections(fSiteDir, "/images/").size();
  EXPECT_GT(connections, 1u);
  EXPECT_LE(connections, 6u);

  auto tool = Tool("");
  std::string out;
  bool listening = false;
  while (!listening && tool->ReadLine(line)) {
    out += line + "\n";
    listening = line == "velm-proxy: listening on 127.0.0.1:" + std::to_string(fProxyPort);
  }
  ASSERT_TRUE(listening) << out;

  // A game picture comes from the folder: the site never sees the request.
  std::string body;
  int before = SiteRequests(fSiteDir, "/" + first);
  EXPECT_EQ(CurlThrough(fProxyPort, fSiteRoot + first, body), 200);
  EXPECT_EQ(body, test::ReadWholeFile(fClientDir + "pub/" + first));
  EXPECT_EQ(SiteRequests(fSiteDir, "/" + first), before);

  // A file missing from the folder is fetched once, then served from the folder.
  fs::remove(fClientDir + "pub/" + first);
  EXPECT_EQ(CurlThrough(fProxyPort, fSiteRoot + first, body), 200);
  EXPECT_EQ(SiteRequests(fSiteDir, "/" + first), before + 1);
  // The worker stores the file after the browser has its answer (it asks the site for the
  // file's date first), so the file appears a moment later.
  for (int i = 0; i < 500 && !test::FileExists(fClientDir + "pub/" + first); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(test::FileExists(fClientDir + "pub/" + first));
  std::string again;
  EXPECT_EQ(CurlThrough(fProxyPort, fSiteRoot + first, again), 200);
  EXPECT_EQ(again, body);
  EXPECT_EQ(SiteRequests(fSiteDir, "/" + first), before + 1);

  // A page is relayed.
  int pages = SiteRequests(fSiteDir, "/main.php");
  EXPECT_EQ(CurlThrough(fProxyPort, fSiteRoot + "main.php", body), 200);
  EXPECT_NE(body.find("<html"), std::string::npos);
  EXPECT_EQ(SiteRequests(fSiteDir, "/main.php"), pages + 1);

  // Ten browsers miss the same five pictures at once: each goes to the site once.
  Control("delay?ms=300&path=images/");
  std::string urls;
  for (int i = 0; i < 10; ++i) {
    const std::string& name = plain[1 + i % 5];
    if (i < 5) fs::remove(fClientDir + "pub/" + name);
    urls += " -o /dev/null '" + fSiteRoot + name + "'";
  }
  std::vector<int> asked;
  for (int i = 1; i <= 5; ++i) asked.push_back(SiteRequests(fSiteDir, "/" + plain[i]));
  const std::string cmd =
      "curl -s --parallel --parallel-max 10 -x 127.0.0.1:" + std::to_string(fProxyPort) +
      " -w '%{http_code}\\n'" + urls;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string codes;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) codes.append(buf, n);
  ::pclose(p);
  Control("clear");
  EXPECT_EQ(codes, "200\n200\n200\n200\n200\n200\n200\n200\n200\n200\n");
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(SiteRequests(fSiteDir, "/" + plain[i]), asked[i - 1] + 1) << plain[i];

  // A second instance finds the port taken.
  {
    auto second = Tool("--no-update");
    std::string text = second->ReadRest();
    EXPECT_EQ(second->Wait(), 2) << text;
    EXPECT_NE(text.find("port is taken"), std::string::npos) << text;
  }

  tool->Signal(SIGTERM);
  EXPECT_EQ(tool->Wait(10000), 0);
}

TEST_F(VelmProxyTool, SigtermWaitsForTheRequestInFlightThenEndsByReturningFromMain) {
  auto tool = Tool("--no-update");
  std::string line;
  while (tool->ReadLine(line) && line.find("listening on") == std::string::npos) {
  }
  ASSERT_NE(line.find("listening on"), std::string::npos) << line;
  // One browser keeps its connection between two requests; another's page takes two seconds.
  const std::string page = fSiteRoot + "index.php";
  TTCPBlockSocket idle, busy;
  idle.Connect("127.0.0.1", std::to_string(fProxyPort));
  idle.SendString("GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(idle.RecvPacket(10000).starts_with("HTTP/1.1 200"));
  Control("delay?ms=2000&path=index.php");
  busy.Connect("127.0.0.1", std::to_string(fProxyPort));
  busy.SendString("GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tool->Signal(SIGTERM);
  // The worker serving it ends after the answer, and the process after the worker: the page
  // arrives whole and the tool returns from main with 0.
  std::string answer;
  for (std::string piece; !(piece = busy.RecvPacket(10000)).empty();) answer += piece;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("</html>"), std::string::npos) << answer;
  const std::string output = tool->ReadRest();
  EXPECT_EQ(tool->Wait(10000), 0) << output;
  EXPECT_NE(output.find("velm-proxy: stopped"), std::string::npos) << output;
  Control("clear");
}

// A page can make the browser ask thousands of addresses a second: the tool's logs get no line
// for each (before: every whole address, 14 MB in 15 s from one page), stay the player's alone,
// and are never written through links planted in their place.
TEST_F(VelmProxyTool, ItsLogsStaySmallPrivateAndOffPlantedLinksUnderAFlood) {
  test::WriteWholeFile(fRoot.string() + "/victim.txt", "precious");
  for (const char* log : {"velm-proxy.log", "LocalProxy.log"})
    ASSERT_EQ(symlink((fRoot.string() + "/victim.txt").c_str(), (fClientDir + log).c_str()), 0);

  // The start-up update fills the mirror (and writes its lines), then the proxy serves it.
  auto tool = Tool("");
  std::string line, out;
  bool listening = false;
  while (!listening && tool->ReadLine(line)) {
    out += line + "\n";
    listening = line.starts_with("velm-proxy: listening on");
  }
  ASSERT_TRUE(listening) << out;
  // 3,000 mirror answers over a kept-alive connection, each address its own.
  const std::string config = fRoot.string() + "/urls.txt";
  {
    std::ofstream urls(config);
    for (int i = 0; i < 3000; ++i)
      urls << "url = \"" << fSiteRoot << "images/map/Tile01.gif?n=" << i << std::string(200, 'q')
           << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string cmd = "curl -s -x 127.0.0.1:" + std::to_string(fProxyPort) +
                          " -w '%{http_code}\\n' -K " + config + " | grep -c '^200$'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char count[32] = {};
  const size_t n = std::fread(count, 1, sizeof count - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::atoi(std::string(count, n).c_str()), 3000);
  // A site that cannot be reached is worth a line of the debug log.
  std::string body;
  EXPECT_EQ(CurlThrough(fProxyPort, "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", body),
            502);
  tool->Signal(SIGTERM);
  EXPECT_EQ(tool->Wait(10000), 0);

  EXPECT_EQ(test::ReadWholeFile(fRoot.string() + "/victim.txt"), "precious");
  struct stat debugLog {};
  ASSERT_EQ(lstat((fClientDir + "velm-proxy.log").c_str(), &debugLog), 0);
  EXPECT_TRUE(S_ISREG(debugLog.st_mode)) << "its lines go into a file of its own";
  for (const char* log : {"velm-proxy.log", "LocalProxy.log"}) {
    // A log with nothing to say keeps the link, unfollowed; one written is a file of its own.
    struct stat st {};
    if (lstat((fClientDir + log).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
    EXPECT_LT(st.st_size, 64 << 10) << log;
    EXPECT_EQ(test::ReadWholeFile(fClientDir + log).find("Tile01.gif?n="), std::string::npos)
        << log;
  }
}

TEST_F(VelmProxyTool, UpdateOnlyFailsWhenTheSiteIsNotReached) {
  fSiteRoot = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  auto tool = Tool("--update-only");
  std::string output = tool->ReadRest();
  EXPECT_EQ(tool->Wait(), 1) << output;
}

TEST_F(VelmProxyTool, OnATerminalTheDownloadsShowAsOneStatusLineRedrawnInPlace) {
  test::TScopedTimeZone zone(fZone.c_str());
  auto tool = Tool("--update-only", 100);
  std::string output = tool->ReadRest();
  ASSERT_EQ(tool->Wait(), 0) << output;
  // The game package's files: counted on the status line, not a line each.
  EXPECT_NE(output.find("== Обновление файлов графики Игры"), std::string::npos) << output;
  EXPECT_EQ(output.find("Oк"), std::string::npos) << output;
  const size_t last = output.rfind(" files  ");
  ASSERT_NE(last, std::string::npos) << output;
  const size_t begin = output.rfind('\r', last);
  const std::string final = output.substr(begin + 1, output.find('\n', last) - begin - 1);
  EXPECT_TRUE(final.starts_with("Обновление файлов Клиента [####################] 1/1 files"))
      << final;
  EXPECT_NE(final.find(" in 0:0"), std::string::npos) << final;
  EXPECT_NE(output.find("\x1b[K"), std::string::npos);
  EXPECT_NE(output.find("/63 files"), std::string::npos) << output;
  EXPECT_NE(output.find(" left"), std::string::npos) << output;
}

TEST_F(VelmProxyTool, SigtermEndsAnUpdateWhoseRequestsWaitAndLeavesNoPartOfAFile) {
  // Every answer of the site takes twenty seconds.
  Control("delay?ms=20000&path=");
  auto tool = Tool("--update-only");
  std::string line, output;
  while (tool->ReadLine(line) && line.find("== ") == std::string::npos) output += line + "\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tool->Signal(SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  output += tool->ReadRest();
  EXPECT_EQ(tool->Wait(5000), 130) << output;
  // Ended by the signal, not by the site's answer or the loader's limits.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_NE(output.find("Обновление прервано пользователем"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(fClientDir + "pub"));
  Control("clear");
}

namespace {

// curl through the proxy to an https address, trusting the authorities of caFile alone: curl's
// exit status, with the answer's status code and body in status and body.
int CurlHttps(int proxyPort, const std::string& url, const std::string& caFile, int& status,
              std::string& body) {
  const std::string cmd = "curl -s --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort) +
                          " --cacert '" + caFile + "' -o - -w '\\n%{http_code}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int exit = WEXITSTATUS(::pclose(p));
  const size_t nl = out.rfind('\n');
  body = nl == std::string::npos ? out : out.substr(0, nl);
  status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  return exit;
}

}  // namespace

TEST_F(VelmProxyTool, AnHttpsSiteIsTunnelledByDefaultAndServedFromTheMirrorWithSiteTls) {
  // The demo site over https, its test authority standing in for the system's store (OpenSSL's
  // SSL_CERT_FILE, as a player's store holds the real site's authority).
  TChild site({"python3", std::string(VELM_SOURCE_DIR) + "/tools/demo-site/demo_site.py", "--port",
               "0", "--root", (fRoot / "https-site").string(), "--https"},
              "", {"TZ=" + fZone});
  std::string line;
  ASSERT_TRUE(site.ReadLine(line));
  const std::string authorityLine = "demo-site: test authority ";
  ASSERT_TRUE(line.starts_with(authorityLine)) << line;
  const std::string siteAuthority = line.substr(authorityLine.size());
  ASSERT_TRUE(site.ReadLine(line));
  const size_t at = line.find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string root =
      "https://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + at + 18)) + "/";
  fs::create_directories(fClientDir + "pub/images");
  std::ofstream(fClientDir + "pub/images/velm-mirror.gif") << "GIF89a-from-the-mirror";
  const std::vector<std::string> env{"VELM_SITE_ROOT=" + root,
                                     "VELM_PROXY_PORT=" + std::to_string(fProxyPort), "TZ=" + fZone,
                                     "SSL_CERT_FILE=" + siteAuthority};
  const std::string picture = root + "images/velm-mirror.gif";
  int status = 0;
  std::string body;
  {
    // By default the site's own certificate comes through the tunnel, and the site answers.
    TChild tool({"./velm-proxy", "--no-update"}, fClientDir, env);
    ASSERT_TRUE(tool.ReadLine(line));
    EXPECT_TRUE(line.starts_with("velm-proxy: listening")) << line;
    ASSERT_TRUE(tool.ReadLine(line));
    EXPECT_NE(line.find("the mirror cannot serve them"), std::string::npos) << line;
    EXPECT_EQ(CurlHttps(fProxyPort, picture, siteAuthority, status, body), 0);
    EXPECT_EQ(status, 404);
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(), 0);
  }
  {
    TChild tool({"./velm-proxy", "--no-update", "--site-tls"}, fClientDir, env);
    ASSERT_TRUE(tool.ReadLine(line));
    ASSERT_TRUE(tool.ReadLine(line));
    const std::string authorityFile = fClientDir + "velmara-local-authority.pem";
    EXPECT_NE(line.find("import " + authorityFile), std::string::npos) << line;
    // A browser that imported the local authority gets the mirror's copy over https...
    EXPECT_EQ(CurlHttps(fProxyPort, picture, authorityFile, status, body), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "GIF89a-from-the-mirror");
    // ...and the rest from the site, which the proxy verified.
    EXPECT_EQ(CurlHttps(fProxyPort, root + "info/build.html", authorityFile, status, body), 0);
    EXPECT_EQ(status, 200);
    // The site's own authority does not vouch for what the proxy answers with.
    EXPECT_EQ(CurlHttps(fProxyPort, picture, siteAuthority, status, body), 60);
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(), 0);
  }
  EXPECT_EQ(SiteRequests((fRoot / "https-site").string() + "/", "/images/velm-mirror.gif"), 1);
}
