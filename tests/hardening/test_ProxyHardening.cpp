// The proxy under load, faults and bad input: many clients at once, long kept-alive connections,
// sites and browsers that go away in the middle of a body, sites that never answer, garbage on
// the port. Every answer that arrives is whole, nothing torn is stored, and the proxy goes on
// serving afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SlowClients.h"
#include "platform/FileIO.h"
#include "proxy/BodyStore.h"
#include "proxy/ProxyTestSupport.h"
#include "support/LoopbackHttpServer.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"
#include "update/UpdateProcessor.h"

using namespace velm;
using namespace velm::test;
using namespace std::chrono;

namespace {

std::string Bytes(size_t n, char seed) {
  std::string s(n, seed);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// The body of one answer read by ReadAnswer, or "" when the head is not a 200.
std::string BodyOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return {};
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
  auto end = steady_clock::now() + milliseconds(timeoutMs);
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class ProxyHardening : public TProxyFixture {
 protected:
  void SetUp() override {
    fZone = std::make_unique<TScopedTimeZone>("<+03>-3");
    InitializeUpdateProcessor();
    FilesUpdated = true;
  }
  void Start(const std::string& siteRoot, int timeoutMs = 5000) {
    StartProxy(siteRoot, timeoutMs);
    CreateSingleFileUpdater();
  }
  void TearDown() override {
    TProxyFixture::TearDown();
    FinalizeUpdateProcessor();
    FilesUpdated = false;
    fZone.reset();
  }
  void PutFile(const std::string& relative, const std::string& bytes) {
    TMemoryStream stream(bytes);
    SaveStreamToFile(stream, Pub(relative));
  }
  std::string Request(const std::string& url, bool keepAlive) {
    return "GET " + url + " HTTP/1.1\r\n" + (keepAlive ? "Proxy-Connection: keep-alive\r\n" : "") +
           "\r\n";
  }
  // The proxy still answers a local file whole on a new connection.
  void ExpectStillServing(const std::string& url, const std::string& bytes) {
    TTCPBlockSocket& c = Client();
    c.SendString(Request(url, false));
    EXPECT_EQ(BodyOf(ReadAnswer(c)), bytes) << "proxy stopped serving";
  }

  std::unique_ptr<TScopedTimeZone> fZone;
};

TEST_F(ProxyHardening, SixtyFourClientsAtOnceAreAllServedWhole) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string gif = Bytes(200000, 'a');
  PutFile("images/big.gif", gif);
  constexpr int kClients = 64;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      TTCPBlockSocket c;
      c.ConvertLineEnd = true;
      c.Connect("127.0.0.1", std::to_string(fPort));
      // Two requests each, the second on the kept connection.
      c.SendString(Request(site.Url("/images/big.gif"), true) +
                   Request(site.Url("/images/big.gif"), true));
      for (int k = 0; k < 2; ++k)
        if (BodyOf(ReadAnswer(c, 10000)) == gif) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), 2 * kClients);
}

TEST_F(ProxyHardening, TenThousandKeptAliveRequestsOnOneConnection) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string gif = Bytes(300, 'k');
  PutFile("images/k.gif", gif);
  TTCPBlockSocket& c = Client();
  constexpr int kRequests = 10000;
  const std::string request = Request(site.Url("/images/k.gif"), true);
  int whole = 0;
  // Requests go out in batches of 50 before their answers are read, as a browser pipelines.
  for (int sent = 0; sent < kRequests; sent += 50) {
    std::string batch;
    for (int k = 0; k < 50; ++k) batch += request;
    c.SendString(batch);
    for (int k = 0; k < 50; ++k) whole += BodyOf(ReadAnswer(c)) == gif;
    ASSERT_EQ(whole, sent + 50) << "answer " << whole << " broken";
  }
  EXPECT_EQ(site.RequestCount(), 0u);
}

TEST_F(ProxyHardening, AThousandShortConnectionsInARow) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string gif = Bytes(1000, 's');
  PutFile("images/s.gif", gif);
  int whole = 0;
  for (int i = 0; i < 1000; ++i) {
    TTCPBlockSocket c;
    c.ConvertLineEnd = true;
    c.Connect("127.0.0.1", std::to_string(fPort));
    c.SendString(Request(site.Url("/images/s.gif"), false));
    whole += BodyOf(ReadAnswer(c)) == gif;
  }
  EXPECT_EQ(whole, 1000);
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
}

TEST_F(ProxyHardening, BrowserClosingInTheMiddleOfALocalAnswerFreesItsWorker) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string big = Bytes(8 << 20, 'b');
  PutFile("images/huge.gif", big);
  for (int i = 0; i < 20; ++i) {
    TTCPBlockSocket c;
    c.Connect("127.0.0.1", std::to_string(fPort));
    c.SendString(Request(site.Url("/images/huge.gif"), true));
    c.RecvBufferStr(1000, 3000);
    EXPECT_EQ(c.LastError(), 0);
  }  // each closed with megabytes unread
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
  ExpectStillServing(site.Url("/images/huge.gif"), big);
}

TEST_F(ProxyHardening, SiteClosingInTheMiddleOfABodyEndsTheRelayAndStoresNothing) {
  TRawUpstream site({
      // A page relayed: half of the promised body, then the site closes.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'p'), true},
      // A missing mirror file, cut the same way.
      {"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(1000, 'g'), true},
      // A chunked missing file without its last chunk.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(256, 'c') +
           "\r\n",
       true},
  });
  Start(site.Url("/"));
  std::string page = Exchange(Request(site.Url("/main.php"), true));
  EXPECT_LT(page.size(),
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n").size() + 1000);
  Exchange(Request(site.Url("/images/cut.gif"), true));
  Exchange(Request(site.Url("/images/chunked.gif"), true));
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
  EXPECT_FALSE(test::FileExists(Pub("images/cut.gif")));
  EXPECT_FALSE(test::FileExists(Pub("images/chunked.gif")));
  PutFile("images/ok.gif", "OK");
  ExpectStillServing(site.Url("/images/ok.gif"), "OK");
}

TEST_F(ProxyHardening, SiteThatNeverAnswersIsGivenUpAfterTheTimeout) {
  TRawUpstream site;  // accepts, reads, says nothing
  Start(site.Url("/"), 300);
  auto start = steady_clock::now();
  std::string answer = Exchange(Request(site.Url("/main.php"), true), 5000);
  auto took = duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_TRUE(site.WaitHeads(1));
  // The proxy's page says the site did not answer in time.
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 504\r\n")) << answer;
  EXPECT_LT(took, 3000);
  // A missing file behind the silent site is not stored either.
  Exchange(Request(site.Url("/images/never.gif"), true), 5000);
  EXPECT_FALSE(test::FileExists(Pub("images/never.gif")));
  // A site that stops in the middle of a large body (passed on socket to socket) is given up
  // after the same wait: the browser's connection ends with the body cut short.
  TRawUpstream stalling(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 's')}});
  TTCPBlockSocket& cut = Client();
  cut.SendString(Request(stalling.Url("/big"), true));
  const std::string partial = ReadAll(cut, 5000);
  EXPECT_EQ(cut.LastError(), kSockErrConnReset) << "the stalled relay was never given up";
  EXPECT_LT(partial.size(), 1000000u);
  PutFile("images/ok.gif", "OK");
  ExpectStillServing(site.Url("/images/ok.gif"), "OK");
}

TEST_F(ProxyHardening, GarbageLongLinesAndHugeHeadsGetABoundedEnd) {
  TLoopbackHttpServer site;
  Start(site.Url("/"), 2000);
  std::string garbage = Bytes(1 << 20, '\x01');
  std::string longLine =
      "GET http://x/" + std::string(kProxyMaxLineLength * 4, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyHeaders = "GET " + site.Url("/images/ok.gif") + " HTTP/1.1\r\n";
  for (size_t i = 0; i <= kProxyMaxHeaderLines * 2; ++i) manyHeaders += "X-A: b\r\n";
  manyHeaders += "\r\n";
  static const char kNul[] = "GET \0\xff\xfe /\x80 HTTP/1.1\r\n\r\n";
  std::string nulAndHighBytes(kNul, sizeof kNul - 1);
  for (const std::string* input : {&garbage, &longLine, &manyHeaders, &nulAndHighBytes}) {
    auto start = steady_clock::now();
    TTCPBlockSocket& c = Client();
    c.SendString(*input);
    std::string answer = ReadAll(c, 3000);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 3000);
    EXPECT_EQ(answer.find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(site.RequestCount(), 0u);
  PutFile("images/ok.gif", "OK");
  ExpectStillServing(site.Url("/images/ok.gif"), "OK");
}

}  // namespace

TEST_F(ProxyHardening, AMissingFileIsNotStoredThroughASymbolicLinkInTheMirror) {
  TLoopbackHttpServer site;
  site.SetAnswer("/images/m.gif", HttpAnswer("200 OK", "GIF89a-site"));
  Start(site.Url("/"));
  // Another local user has made pub/images a link to a folder of theirs.
  const std::string theirs = fFolder->Path("../") + "velm-theirs-" + std::to_string(::getpid());
  ASSERT_TRUE(std::filesystem::create_directories(theirs));
  std::filesystem::create_directories(Pub(""));
  std::filesystem::create_directory_symlink(theirs, Pub("images"));
  // The browser gets the site's answer; nothing is written through the link, and the refusal
  // is in the proxy's log.
  EXPECT_EQ(Exchange(Request(site.Url("/images/m.gif"), false)),
            HttpAnswer("200 OK", "GIF89a-site"));
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    if (test::FileExists(fFolder->Path("LocalProxy.log")))
      log = test::ReadWholeFile(fFolder->Path("LocalProxy.log"));
    return log.find("a symbolic link") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("Refused to write below \"" + Pub("images/") + "\""), std::string::npos)
      << log;
  std::filesystem::remove_all(theirs);
}

TEST_F(ProxyHardening, AThousandIdleAndTwoHundredTricklingConnectionsLeaveNewClientsServed) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string gif = Bytes(1024, 'g');
  PutFile("images/g.gif", gif);
  TSlowClients slow(fPort, 1000, 200);
  ASSERT_TRUE(WaitUntil([&] { return slow.Open() == 1200; })) << slow.Open() << " open";
  ASSERT_TRUE(WaitUntil([&] { return slow.BytesTrickled() > 1000; }));
  // While they are all open and trickling, new clients are answered whole, one after another
  // and several at once, and no worker is held by the slow ones.
  for (int i = 0; i < 50; ++i) ExpectStillServing(site.Url("/images/g.gif"), gif);
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      TTCPBlockSocket c;
      c.ConvertLineEnd = true;
      c.Connect("127.0.0.1", std::to_string(fPort));
      c.SendString(Request(site.Url("/images/g.gif"), true) +
                   Request(site.Url("/images/g.gif"), true));
      for (int k = 0; k < 2; ++k) whole += BodyOf(ReadAnswer(c, 10000)) == gif;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), 32);
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
  EXPECT_EQ(slow.Open(), 1200);
  EXPECT_EQ(slow.FailedConnects(), 0);
  slow.Stop();
  EXPECT_EQ(site.RequestCount(), 0u);
}

TEST_F(ProxyHardening, TunnelsLeaveThePoolAndTheOneOverTheCeilingGetsThePage) {
  // A far end that takes connections and never says a word: tunnels to it stay open.
  TTCPBlockSocket silent;
  silent.Bind("127.0.0.1", "0");
  silent.Listen();
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string picture = Bytes(3000, 'T');
  PutFile("images/t.gif", picture);
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(silent.GetLocalPort()) + " HTTP/1.1\r\n\r\n";
  auto openTunnel = [&] {
    TTCPBlockSocket& c = Client();
    c.SendString(connect);
    return c.RecvBufferStr(39, 5000);
  };
  // More tunnels than workers: every worker is still free, and the mirror answers.
  const int beyondPool = kProxyWorkerCount + 6;
  for (int i = 0; i < beyondPool; ++i)
    ASSERT_EQ(openTunnel(), "HTTP/1.1 200 Connection established\r\n\r\n") << i;
  EXPECT_TRUE(WaitUntil(
      [&] { return LocalProxyService()->OpenTunnels() == static_cast<size_t>(beyondPool); }));
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
  ExpectStillServing(site.Url("/images/t.gif"), picture);

  // Up to the ceiling, then the proxy's page for the one over it.
  for (size_t i = beyondPool; i < kMaxTunnels; ++i)
    ASSERT_EQ(openTunnel(), "HTTP/1.1 200 Connection established\r\n\r\n") << i;
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->OpenTunnels() == kMaxTunnels; }));
  TTCPBlockSocket& over = Client();
  over.SendString(connect);
  EXPECT_TRUE(ReadAll(over).starts_with("HTTP/1.0 503\r\n"));
  ExpectStillServing(site.Url("/images/t.gif"), picture);
}

TEST_F(ProxyHardening, FastTunnelsGetWidePipesUpToTheirCeilingAndGiveThemBack) {
  // A far end that sends every connection the same 8 MiB at once.
  const std::string bytes = Bytes(8 << 20, 'W');
  const int tunnels = static_cast<int>(kMaxWidePipes) + 2;
  TTCPBlockSocket farEnd;
  farEnd.Bind("127.0.0.1", "0");
  farEnd.Listen();
  std::vector<std::thread> senders;
  std::thread acceptor([&] {
    for (int i = 0; i < tunnels; ++i) {
      const int fd = farEnd.Accept();
      if (fd < 0) return;
      senders.emplace_back([fd, &bytes] {
        TTCPBlockSocket s;
        s.SetSocket(fd);
        s.SendString(bytes);
      });
    }
  });
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(farEnd.GetLocalPort()) + " HTTP/1.1\r\n\r\n";
  std::vector<TTCPBlockSocket*> browsers;
  for (int i = 0; i < tunnels; ++i) {
    TTCPBlockSocket& c = Client();
    c.SendString(connect);
    ASSERT_EQ(c.RecvBufferStr(39, 5000), "HTTP/1.1 200 Connection established\r\n\r\n");
    browsers.push_back(&c);
  }
  // Nobody reads yet: every tunnel filled its pipe in one move, and only the first few widened.
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->WidePipes() == kMaxWidePipes; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(LocalProxyService()->WidePipes(), kMaxWidePipes);
  for (TTCPBlockSocket* c : browsers) EXPECT_TRUE(c->RecvBufferStr(bytes.size(), 10000) == bytes);
  for (TTCPBlockSocket* c : browsers) c->CloseSocket();
  acceptor.join();
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->OpenTunnels() == 0; }));
  EXPECT_EQ(LocalProxyService()->WidePipes(), 0u);
}

TEST_F(ProxyHardening, LongExchangesOfEveryKindLeaveTheMirrorAnswering) {
  TLoopbackHttpServer site;
  Start(site.Url("/"), 60000);
  const std::string picture = Bytes(2500, 'L');
  PutFile("images/l.gif", picture);
  // Three kinds of exchange that last, 64 of each: tunnels to a far end that says nothing,
  // answers the browser never reads (a site promising a gigabyte), requests a site never
  // answers; and a thousand idle connections beside them.
  TTCPBlockSocket farEnd;
  farEnd.Bind("127.0.0.1", "0");
  farEnd.Listen();
  TRawUpstream endless;
  TRawUpstream silentSite;
  const std::string promised =
      "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + Bytes(256 * 1024, 'u');
  for (int i = 0; i < 64; ++i) endless.AddAnswer({promised});
  TSlowClients idle(fPort, 1000, 0);
  for (int i = 0; i < 64; ++i) {
    Client().SendString("CONNECT 127.0.0.1:" + std::to_string(farEnd.GetLocalPort()) +
                        " HTTP/1.1\r\n\r\n");
    Client().SendString(Request(endless.Url("/u" + std::to_string(i)), true));
    Client().SendString(Request(silentSite.Url("/s" + std::to_string(i)), true));
  }
  ASSERT_TRUE(endless.WaitHeads(64, 20000)) << endless.Heads();
  ASSERT_TRUE(silentSite.WaitHeads(64, 20000)) << silentSite.Heads();
  ASSERT_TRUE(WaitUntil([] { return LocalProxyService()->OpenTunnels() == 64; }));
  ASSERT_TRUE(WaitUntil([&] { return idle.Open() == 1000; }));
  // The tunnels and the unread bodies are the tunnel loop's; the requests to the silent site
  // left the pool. A new client's picture comes from the mirror, again and again.
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 64; }))
      << LocalProxyService()->CarriedBodies() << " bodies carried";
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 64; }))
      << LocalProxyService()->BusyWorkers() << " workers busy";
  EXPECT_GT(LocalProxyService()->WorkersOutOfPool(), 0u);
  for (int i = 0; i < 20; ++i) ExpectStillServing(site.Url("/images/l.gif"), picture);
  EXPECT_EQ(site.RequestCount(), 0u);

  // Once their connections end, the workers out of the pool and the bodies end too.
  for (auto& c : fClients) c->CloseSocket();
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->WorkersOutOfPool() == 0; }, 20000))
      << LocalProxyService()->WorkersOutOfPool() << " still out";
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 0; }, 20000))
      << LocalProxyService()->CarriedBodies() << " bodies still carried";
  idle.Stop();
  ExpectStillServing(site.Url("/images/l.gif"), picture);
}

TEST_F(ProxyHardening, BodiesOutlastingTheWorkersBudgetGoOnInTheLoopWhole) {
  TLoopbackHttpServer site;
  Start(site.Url("/"), 1500);
  const std::string body = Bytes(6 << 20, 'b');
  struct {
    const char* name;
    std::string answer;
    bool closeAfter;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
       false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRawUpstream upstream({{c.answer + body, c.closeAfter}});
    // The browser reads nothing for a while: the body leaves its worker for the loop.
    TTCPBlockSocket& browser = Client();
    browser.SendString(Request(upstream.Url("/big"), true));
    EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 1; }));
    EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->BusyWorkers() == 0; }));
    const std::string answer = ReadAll(browser, 5000);
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_TRUE(answer.substr(head + 4) == body) << answer.size() - head - 4 << " body bytes";
    // The browser's connection ends after the body; the loop lets go of it.
    EXPECT_EQ(browser.LastError(), kSockErrConnReset);
    EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 0; }));
  }
  // A site that stops in the middle of a carried body is given up after the socket wait.
  TRawUpstream stalling({{"HTTP/1.1 200 OK\r\nContent-Length: 900000000\r\n\r\n" + body}});
  TTCPBlockSocket& browser = Client();
  browser.SendString(Request(stalling.Url("/stall"), true));
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 1; }));
  const std::string cut = ReadAll(browser, 8000);
  EXPECT_EQ(browser.LastError(), kSockErrConnReset) << "the stalled body was never given up";
  EXPECT_LT(cut.size(), 900000000u);
  EXPECT_TRUE(WaitUntil([] { return LocalProxyService()->CarriedBodies() == 0; }));
}

TEST_F(ProxyHardening, UnfinishedHeadsTogetherStayUnderTheirCeiling) {
  TLoopbackHttpServer site;
  Start(site.Url("/"));
  const std::string picture = Bytes(2000, 'H');
  PutFile("images/h.gif", picture);
  // Heads of 240 KiB that never end, each under the limit of one head, together past the limit
  // of all of them.
  std::string head = "GET " + site.Url("/x") + " HTTP/1.1\r\n";
  while (head.size() < 240 * 1024) head += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  const size_t fit = kMaxWaitingHeadBytesTogether / head.size();
  const size_t count = fit + 40;
  std::vector<TTCPBlockSocket*> peers;
  for (size_t i = 0; i < count; ++i) {
    TTCPBlockSocket& peer = Client();
    peer.SendString(head);
    ASSERT_EQ(peer.LastError(), 0) << i;
    peers.push_back(&peer);
  }
  // The proxy closed the largest (all alike here) until the rest fit; it serves on.
  size_t closed = 0;
  for (TTCPBlockSocket* peer : peers) {
    if (peer->CanRead(200) && peer->RecvPacket(200).empty()) ++closed;
  }
  EXPECT_GE(closed, count - fit) << count << " heads";
  EXPECT_LT(closed, count);
  ExpectStillServing(site.Url("/images/h.gif"), picture);
}

TEST(MissStores, AllStoresTogetherStayUnderTheirCeilingAndGiveItBack) {
  // Stores of misses fetched at the same time: each under its own limit, together past theirs.
  const std::string piece(1 << 20, 'm');
  const int64_t each = 20 << 20;
  {
    std::vector<std::unique_ptr<TBodyStore>> stores;
    for (int i = 0; i < 6; ++i) {
      stores.push_back(std::make_unique<TBodyStore>("http://site/images/" + std::to_string(i)));
      for (int64_t added = 0; added < each; added += static_cast<int64_t>(piece.size())) {
        stores.back()->Add(piece);
        // Their buffers together, moving ones counted twice, never pass the ceiling.
        ASSERT_LE(TBodyStore::HeldTogether(), kMaxMissStoreBytesTogether);
      }
    }
    size_t kept = 0;
    for (const auto& store : stores) {
      if (store->Dropped())
        EXPECT_EQ(store->Size(), 0u);  // a dropped one keeps nothing; its relay goes on
      else
        ++kept;
    }
    EXPECT_GE(kept, 1u);
    EXPECT_LT(kept, stores.size());
    // Once one is stored (or given up), room comes back for the next.
    for (auto& store : stores)
      if (!store->Dropped()) store.reset();
    TBodyStore next("http://site/images/next");
    for (int64_t added = 0; added < each; added += static_cast<int64_t>(piece.size()))
      next.Add(piece);
    EXPECT_FALSE(next.Dropped());
  }
  EXPECT_EQ(TBodyStore::HeldTogether(), 0);
}
