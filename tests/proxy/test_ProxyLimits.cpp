// One case per limit of ProxyLimits.h that a peer can run into: on either side of the limit, with
// real sockets through the running proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "common/Debug.h"
#include "platform/FileIO.h"
#include "proxy/ProxyLimits.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"

using namespace velm;
using namespace velm::test;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Headers(size_t n) {
  std::string lines;
  for (size_t i = 0; i < n; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
  return lines;
}

class ProxyLimits : public TProxyFixture {
 protected:
  void SetUp() override { StartProxy("http://velmara.test/"); }
  // The answer the browser gets for one request relayed to a site that sends answer.
  std::string Relay(const std::string& answer) {
    TRawUpstream site({{answer, true}});
    return Exchange("GET " + site.Url("/r") + " HTTP/1.1\r\n\r\n");
  }
  bool WaitUntilIdle(int timeoutMs = 5000) {
    for (int i = 0; i < timeoutMs / 10; ++i) {
      if (LocalProxyService()->BusyWorkers() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace

TEST_F(ProxyLimits, BodiesAroundTheSpliceThresholdAndThePieceSizeArriveWhole) {
  for (int64_t size : {kSpliceFrom - 1, kSpliceFrom, kSpliceFrom + kRelayPieceSize + 1}) {
    const std::string body(static_cast<size_t>(size), 'b');
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    EXPECT_EQ(Relay(answer), answer) << size;
  }
}

TEST_F(ProxyLimits, AChunkSizeLongerThanItsDigitsEndsTheRelayAsAnError) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Fifteen digits are a size like any other.
  const std::string fifteen =
      head + std::string(kMaxChunkSizeDigits - 1, '0') + "1\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(Relay(fifteen), fifteen);
  // Sixteen are no last chunk: what follows is not passed on as a trailer.
  const std::string sizeLine = std::string(kMaxChunkSizeDigits, '0') + "1\r\n";
  EXPECT_EQ(Relay(head + sizeLine + "x\r\n0\r\n\r\n"), head + sizeLine);
}

TEST_F(ProxyLimits, AnswerAndInterimHeadsHoldTheirLinesToTheLimit) {
  const std::string full =
      "HTTP/1.1 200 OK\r\n" + Headers(kProxyMaxHeaderLines - 1) + "Content-Length: 2\r\n\r\nok";
  EXPECT_EQ(Relay(full), full);
  EXPECT_EQ(
      Relay("HTTP/1.1 200 OK\r\n" + Headers(kProxyMaxHeaderLines) + "Content-Length: 2\r\n\r\nok")
          .substr(0, 14),
      "HTTP/1.0 502\r\n");
  // An interim answer's lines count against the final answer's.
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n" + Headers(kProxyMaxHeaderLines - 1) + "\r\n";
  EXPECT_EQ(Relay(interim + kOk), interim + kOk);
  // One that takes every line leaves none for the final answer: the relay ends after it.
  const std::string everyLine =
      "HTTP/1.1 100 Continue\r\n" + Headers(kProxyMaxHeaderLines) + "\r\n";
  EXPECT_EQ(Relay(everyLine + kOk), everyLine);
}

TEST_F(ProxyLimits, RequestHeadsHoldTheirLinesToTheLimit) {
  TRawUpstream site({{kOk}});
  EXPECT_EQ(
      Exchange("GET " + site.Url("/a") + " HTTP/1.1\r\n" + Headers(kProxyMaxHeaderLines) + "\r\n"),
      kOk);
  EXPECT_TRUE(Exchange("GET " + site.Url("/b") + " HTTP/1.1\r\n" +
                       Headers(kProxyMaxHeaderLines + 1) + "\r\n")
                  .starts_with("HTTP/1.0 431\r\n"));
  EXPECT_EQ(site.Heads(), 1);
}

namespace {

// Header lines of exactly n bytes with their line ends (n >= 5).
std::string Filler(size_t n) {
  std::string lines;
  while (n > kProxyMaxLineLength + 2 + 5) {
    lines += "X: " + std::string(kProxyMaxLineLength - 3, 'f') + "\r\n";
    n -= kProxyMaxLineLength + 2;
  }
  return lines + "X: " + std::string(n - 5, 'f') + "\r\n";
}

}  // namespace

TEST_F(ProxyLimits, HeadsHoldTheirBytesToTheLimitInterimAnswersIncluded) {
  TRawUpstream site({{kOk}});
  const std::string line = "GET " + site.Url("/a") + " HTTP/1.1\r\n";
  EXPECT_EQ(Exchange(line + Filler(kProxyMaxHeadBytes - line.size() - 2) + "\r\n"), kOk);
  EXPECT_TRUE(Exchange(line + Filler(kProxyMaxHeadBytes - line.size() - 1) + "\r\n")
                  .starts_with("HTTP/1.0 431\r\n"));
  EXPECT_EQ(site.Heads(), 1);

  const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::string atLimit = status + Filler(kProxyMaxHeadBytes - status.size() - 2) + "\r\nok";
  EXPECT_EQ(Relay(atLimit), atLimit);
  EXPECT_TRUE(Relay(status + Filler(kProxyMaxHeadBytes - status.size() - 1) + "\r\nok")
                  .starts_with("HTTP/1.0 502\r\n"));
  // An interim answer's bytes count against the final answer's.
  const std::string interim = "HTTP/1.1 100 Continue\r\n" + Filler(1000) + "\r\n";
  const std::string final =
      status + Filler(kProxyMaxHeadBytes - interim.size() - status.size() - 1);
  EXPECT_EQ(Relay(interim + final + "\r\nok"), interim);
}

TEST_F(ProxyLimits, InterimAnswersAreCappedInNumber) {
  const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  std::string hints;
  for (int i = 0; i < kMaxInterimAnswers; ++i) hints += hint;
  EXPECT_EQ(Relay(hints + kOk), hints + kOk);
  // One more ends the relay; it does not go on.
  EXPECT_EQ(Relay(hints + hint + kOk), hints);
}

TEST_F(ProxyLimits, MoreConnectionsThanOneRoundOfTheListenerTakesAreAllServed) {
  FilesUpdated = true;
  TMemoryStream gif("GIF89a");
  SaveStreamToFile(gif, Pub("images/a.gif"));
  const std::string get = "GET http://velmara.test/images/a.gif HTTP/1.1\r\n";
  // More than one round of accepts and of readiness events, all at once.
  const int count = 2 * std::max(kAcceptBatch, kListenerEvents) + 1;
  std::vector<TTCPBlockSocket*> clients;
  for (int i = 0; i < count; ++i) clients.push_back(&Client());
  for (TTCPBlockSocket* c : clients) c->SendString(get + "\r\n");
  int whole = 0;
  for (TTCPBlockSocket* c : clients) whole += ReadAnswer(*c).ends_with("\r\n\r\nGIF89a");
  EXPECT_EQ(whole, count);
  // A head longer than one read of the listener arrives whole.
  const std::string longHead = get + Filler(3 * kListenerReadSize) + "\r\n";
  ASSERT_LT(longHead.size(), kProxyMaxHeadBytes);
  TTCPBlockSocket& c = Client();
  c.SendString(longHead);
  EXPECT_TRUE(ReadAnswer(c).ends_with("\r\n\r\nGIF89a"));
  FilesUpdated = false;
}

TEST_F(ProxyLimits, AMissingFileBeyondTheStoreLimitIsRelayedWholeAndNotStored) {
  InitializeUpdateProcessor();
  FilesUpdated = true;
  for (int64_t size : {kMaxMissStoreBytes, kMaxMissStoreBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    TStreamingUpstream site(head, size);
    TearDown();
    StartProxy(site.Url("/"));
    CreateSingleFileUpdater();
    TDebug log(fFolder->Path("VelmC2.log"));
    Debug = &log;
    TTCPBlockSocket& c = Client();
    c.SendString("GET " + site.Url("/images/big.swf") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string start;
    // The head as the site sent it, with the proxy's own Connection line, then the whole body.
    const std::string closing = "Connection: close\r\n";
    EXPECT_EQ(ReadAllCounted(c, &start, head.size()),
              static_cast<int64_t>(head.size() + closing.size()) + size);
    EXPECT_EQ(start.substr(0, head.size() - 2), head.substr(0, head.size() - 2));
    const std::string file = Pub("images/big.swf");
    if (size <= kMaxMissStoreBytes) {
      for (int i = 0; i < 500 && !test::FileExists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(test::FileExists(file));
      EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(size));
      // The stored file's date is asked after storing it (this site answers the query with the
      // same 64 MiB): it must be done before the log and the one-file updater it uses go.
      EXPECT_TRUE(SingleFileUpdater->WaitDateQueries(120000));
    } else {
      EXPECT_TRUE(WaitUntilIdle());
      EXPECT_FALSE(test::FileExists(file));
      const std::string lines = test::ReadWholeFile(fFolder->Path("VelmC2.log"));
      EXPECT_EQ(Count(lines, "Body not stored, larger than " + std::to_string(kMaxMissStoreBytes) +
                                 " bytes - " + site.Url("/images/big.swf")),
                1)
          << lines;
    }
    // The stored file's date query runs after the answer; the log stays until it is done.
    EXPECT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(SingleFileUpdater->WaitDateQueries(120000));
    Debug = nullptr;
  }
  FilesUpdated = false;
  FinalizeUpdateProcessor();
}
