// One case per limit of ProxyLimits.h that a peer can run into: on either side of the limit, with
// real sockets through the running proxy.
#include <gtest/gtest.h>

#include <string>

#include "ProxyTestSupport.h"
#include "proxy/ProxyLimits.h"

using namespace velm;
using namespace velm::test;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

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
      Relay("HTTP/1.1 200 OK\r\n" + Headers(kProxyMaxHeaderLines) + "Content-Length: 2\r\n\r\nok"),
      "");
  // An interim answer's lines count the same way.
  const std::string interim = "HTTP/1.1 100 Continue\r\n" + Headers(kProxyMaxHeaderLines) + "\r\n";
  EXPECT_EQ(Relay(interim + kOk), interim + kOk);
  EXPECT_EQ(Relay("HTTP/1.1 100 Continue\r\n" + Headers(kProxyMaxHeaderLines + 1) + "\r\n" + kOk),
            "");
}

TEST_F(ProxyLimits, RequestHeadsHoldTheirLinesToTheLimit) {
  TRawUpstream site({{kOk}});
  EXPECT_EQ(
      Exchange("GET " + site.Url("/a") + " HTTP/1.1\r\n" + Headers(kProxyMaxHeaderLines) + "\r\n"),
      kOk);
  EXPECT_EQ(Exchange("GET " + site.Url("/b") + " HTTP/1.1\r\n" + Headers(kProxyMaxHeaderLines + 1) +
                     "\r\n"),
            "");
  EXPECT_EQ(site.Heads(), 1);
}
