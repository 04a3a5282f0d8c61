// The listener and its pool: round-robin hand-over, waiting clients, stop and restart.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "platform/FileIO.h"
#include "update/UpdatePackage.h"

using namespace velm;
using namespace velm::test;
using namespace std::chrono;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
  auto end = steady_clock::now() + milliseconds(timeoutMs);
  while (!pred()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class LocalProxy : public TProxyFixture {
 protected:
  // Held connections must outlast the slowest run of a test.
  void SetUp() override { StartProxy("http://velmara.test/", 60000); }
  TLocalProxyService& Service() { return *LocalProxyService(); }
  // Opens a connection whose request keeps a worker busy (its body never comes) and waits
  // until a worker has taken it; returns that worker's index.
  int Handed(TTCPBlockSocket*& held) {
    int before = Service().BusyWorkers();
    int previous = Service().LastWorker();
    held = &Client();
    held->SendString("POST " + fSilent.Url("/hold") + " HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
    // The search never ends on the worker it started after, so LastWorker moves on every time.
    EXPECT_TRUE(WaitUntil([&] {
      return Service().BusyWorkers() == before + 1 && Service().LastWorker() != previous;
    })) << "busy "
        << Service().BusyWorkers() << " of " << before << "+1, last " << Service().LastWorker()
        << " was " << previous;
    return Service().LastWorker();
  }
  void Release(TTCPBlockSocket* held) {
    int before = Service().BusyWorkers();
    held->CloseSocket();
    EXPECT_TRUE(WaitUntil([&] { return Service().BusyWorkers() == before - 1; }));
  }
  std::string KeptAliveGet(const std::string& url) {
    return "GET " + url + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  }

  TRawUpstream fSilent;  // takes requests and never answers
};

}  // namespace

TEST_F(LocalProxy, HandOverStartsAfterTheWorkerUsedLast) {
  // All idle: workers 1, 2, ... in turn, wrapping to 0.
  std::vector<int> order;
  for (int i = 0; i < kProxyWorkerCount + 1; ++i) {
    TTCPBlockSocket* c;
    order.push_back(Handed(c));
    Release(c);
  }
  for (int i = 0; i < kProxyWorkerCount + 1; ++i)
    EXPECT_EQ(order[i], (i + 1) % kProxyWorkerCount) << "connection " << i;

  // Worker 2 stays busy; the search after worker 1 passes it over and picks 3.
  TTCPBlockSocket* busy;
  EXPECT_EQ(Handed(busy), 2);
  for (int i = 3; i <= kProxyWorkerCount; ++i) {
    TTCPBlockSocket* c;
    EXPECT_EQ(Handed(c), i % kProxyWorkerCount);
    Release(c);
  }
  TTCPBlockSocket* c;
  EXPECT_EQ(Handed(c), 1);
  EXPECT_EQ(Handed(c), 3);
}

TEST_F(LocalProxy, WaitingConnectionsHoldNoWorkerAndBusyWorkersQueueTheNext) {
  TRawUpstream site;
  for (int i = 0; i < 2 * kProxyWorkerCount + 2; ++i) site.AddAnswer({kOk});
  // Twice as many kept-alive connections as workers, each between two requests, and as many
  // that never sent a byte: none of them holds a worker.
  std::vector<TTCPBlockSocket*> kept;
  for (int i = 0; i < 2 * kProxyWorkerCount; ++i) {
    kept.push_back(&Client());
    kept.back()->SendString(KeptAliveGet(site.Url("/k" + std::to_string(i))));
    Client();
  }
  for (TTCPBlockSocket* c : kept) EXPECT_EQ(ReadAnswer(*c), kOk);
  EXPECT_TRUE(WaitUntil([&] { return Service().BusyWorkers() == 0; }));

  // Every worker busy with a long exchange: those left the pool for new workers, up to their
  // ceiling; then one more is accepted by the system but waits for a worker.
  std::vector<TTCPBlockSocket*> held(kProxyWorkerCount + kMaxWorkersOutOfPool);
  for (TTCPBlockSocket*& h : held) Handed(h);
  EXPECT_EQ(Service().WorkersOutOfPool(), kMaxWorkersOutOfPool);
  TTCPBlockSocket& waiting = Client();
  waiting.SendString("GET " + site.Url("/late") + " HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(waiting.CanRead(2 * kLeavePoolAfterMs + 300));
  held[17]->CloseSocket();
  EXPECT_EQ(ReadAll(waiting), kOk);

  // A kept-alive connection's next request is served by whichever worker is free.
  kept[5]->SendString(KeptAliveGet(site.Url("/again")));
  EXPECT_EQ(ReadAnswer(*kept[5]), kOk);
}

TEST_F(LocalProxy, StopReturnsSoonWhileWorkersWaitOnSilentSitesAndBrowsers) {
  TearDown();
  StartProxy("http://velmara.test/", TProxyWaits{});  // the two-minute waits of the program
  TRawUpstream silentSite;                            // never answers
  // More requests waiting on the silent site than the pool has workers (some left it), and one
  // whose body the browser never sends.
  std::vector<TTCPBlockSocket*> waiting;
  for (int i = 0; i < kProxyWorkerCount + 8; ++i) {
    waiting.push_back(&Client());
    waiting.back()->SendString("GET " + silentSite.Url("/slow") + " HTTP/1.1\r\n\r\n");
  }
  TTCPBlockSocket& upload = Client();
  upload.SendString("POST " + silentSite.Url("/up") + " HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
  ASSERT_TRUE(silentSite.WaitHeads(kProxyWorkerCount + 9, 10000)) << silentSite.Heads();
  // They get the grace a request in flight gets, then their connections are shut down.
  auto start = steady_clock::now();
  StopLocalProxy();
  EXPECT_LT(steady_clock::now() - start, milliseconds(kStopGraceMs + 1500));
  EXPECT_EQ(LocalProxyService(), nullptr);
  EXPECT_EQ(RunningProxyWorkers(), 0);
  // Their connections end with the proxy.
  EXPECT_EQ(ReadAll(*waiting.front(), 3000), "");
  EXPECT_EQ(ReadAll(upload, 3000), "");
}

TEST_F(LocalProxy, PortHeldByAnotherListenerFailsAndRestartBindsAgain) {
  const int port = fPort;
  StopLocalProxy();
  // Right after the stop the same port binds again.
  StartLocalProxy(port);
  ASSERT_EQ(LocalProxyService()->WaitListenState(5000), TProxyListenState::Listening);
  EXPECT_EQ(LocalProxyService()->BoundPort(), port);
  TRawUpstream site({{kOk}});
  EXPECT_EQ(Exchange("GET " + site.Url("/again") + " HTTP/1.1\r\n\r\n"), kOk);
  StopLocalProxy();

  TTCPBlockSocket other;
  other.Bind("127.0.0.1", std::to_string(port));
  other.Listen();
  ASSERT_EQ(other.LastError(), 0);
  StartLocalProxy(port);
  EXPECT_EQ(LocalProxyService()->WaitListenState(5000), TProxyListenState::BindFailed);
}

TEST_F(LocalProxy, EightClientsNeverSeeATornFileWhileTheUpdaterRewritesIt) {
  FilesUpdated = true;
  const std::string file = Pub("images/big.gif");
  auto version = [](int v) {
    return std::string(100000 + v * 1237, static_cast<char>('A' + v % 26));
  };
  {
    TMemoryStream first(version(0));
    SaveStreamToFile(first, file);
  }
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    for (int v = 1; !stop; ++v) {
      TMemoryStream next(version(v));
      SaveStreamToFile(next, file);
    }
  });
  const std::string url = "http://velmara.test/images/big.gif";
  std::atomic<int> answers{0}, torn{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      TTCPBlockSocket c;
      c.Connect("127.0.0.1", std::to_string(fPort));
      c.ConvertLineEnd = true;
      for (int i = 0; i < 25; ++i) {
        c.SendString("GET " + url + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
        std::string answer = ReadAnswer(c, 5000);
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        char first = body.empty() ? 0 : body[0];
        int v = first - 'A';
        bool whole = body.size() >= 100000 && body.find_first_not_of(first) == std::string::npos &&
                     (body.size() - 100000) % 1237 == 0 &&
                     static_cast<int>((body.size() - 100000) / 1237) % 26 == v;
        if (!whole) ++torn;
        ++answers;
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  updater.join();
  FilesUpdated = false;
  EXPECT_EQ(answers, 200);
  EXPECT_EQ(torn, 0);
}

TEST_F(LocalProxy, IdleAndTricklingConnectionsLeaveEveryWorkerFree) {
  FilesUpdated = true;
  {
    TMemoryStream gif("GIF89a");
    SaveStreamToFile(gif, Pub("images/a.gif"));
  }
  // Twice as many connections as workers that never send a byte, and as many that send a
  // request head a byte at a time, more slowly than anybody waits for.
  constexpr int kEach = 2 * kProxyWorkerCount;
  std::vector<TTCPBlockSocket*> trickling;
  for (int i = 0; i < kEach; ++i) {
    Client();
    trickling.push_back(&Client());
  }
  const std::string head = "GET http://velmara.test/images/a.gif HTTP/1.1\r\nX-Slow: 1\r\n\r\n";
  for (size_t b = 0; b < 12; ++b)
    for (TTCPBlockSocket* c : trickling) c->SendString(head.substr(b, 1));
  EXPECT_TRUE(WaitUntil([&] { return Service().BusyWorkers() == 0; }));
  // A new client is answered from the folder while they are all open.
  TTCPBlockSocket& fresh = Client();
  fresh.SendString(head);
  EXPECT_TRUE(ReadAnswer(fresh).ends_with("\r\n\r\nGIF89a"));
  // The trickling ones are served once their heads are whole.
  for (TTCPBlockSocket* c : trickling) c->SendString(head.substr(12));
  for (TTCPBlockSocket* c : trickling) EXPECT_TRUE(ReadAnswer(*c).ends_with("\r\n\r\nGIF89a"));
  FilesUpdated = false;
}

TEST_F(LocalProxy, AHeadHasOneTimeOutFromItsFirstByteAndSilenceHasOneToo) {
  TearDown();
  // The head's budget and the idle connection's wait are separate uses.
  TProxyWaits waits = TProxyWaits::Uniform(5000);
  waits.HeadMs = 400;
  waits.KeepAliveIdleMs = 1500;
  StartProxy("http://velmara.test/", waits);
  TRawUpstream site({{kOk}});
  // A header line every 100 ms: each well within the time-out, the head as a whole not.
  TTCPBlockSocket& slow = Client();
  slow.SendString("GET " + site.Url("/slow") + " HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    slow.SendString("X-" + std::to_string(i) + ": 1\r\n");
    closed = slow.CanRead(100) && slow.RecvPacket(0).empty();
  }
  EXPECT_TRUE(closed) << "the trickling head was never cut off";
  // A connection that sends nothing is closed after its own wait, not the head's.
  TTCPBlockSocket& silent = Client();
  EXPECT_FALSE(silent.CanRead(800)) << "closed with the head's budget";
  EXPECT_EQ(ReadAll(silent, 5000), "");
  EXPECT_EQ(silent.LastError(), kSockErrConnReset);
  EXPECT_EQ(site.Heads(), 0);
}

TEST(LocalProxyStart, RaisesTheDescriptorLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  test::TTestProgramFolder folder;
  StartLocalProxy(0);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  StopLocalProxy();
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
}
