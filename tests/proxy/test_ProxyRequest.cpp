// How the proxy reads a browser request and what it sends upstream for it.
#include <gtest/gtest.h>

#include <string>

#include "ProxyTestSupport.h"
#include "net/Transport.h"

using namespace velm;
using namespace velm::test;

namespace {

// The site's only answer in these tests; its Content-Length of 2 covers exactly the body "ok", so
// a reader can tell where the answer ends without a close.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The same answer as the browser gets it when its connection ends after it.
const std::string kOkClosing =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Replaces every "{H}" (3 characters, hence the 3) with host; each pass searches again from the
// start until none is left.
std::string Fill(std::string text, const std::string& host) {
  for (size_t p; (p = text.find("{H}")) != std::string::npos;) text.replace(p, 3, host);
  return text;
}

// Each test here gets a proxy already listening, whose site root is set in SetUp; tests that need
// another root or time-out tear it down or override it themselves.
class ProxyRequest : public TProxyFixture {
 protected:
  void SetUp() override { StartProxy("http://velmara.test/"); }
};

}  // namespace

// Table-driven: each case is one browser request, and the test checks either the exact bytes the
// site received or that nothing reached it.
TEST_F(ProxyRequest, RequestLineAndHeaderRules) {
  // {H} is the site's host:port (the game site of these requests), {O} the same server by
  // another name (another site); C is a browser's "Connection: close".
  const std::string C = "Connection: close\r\n";
  struct {
    const char* name;
    std::string request;   // what the browser sends
    std::string upstream;  // what must reach the site; "" = nothing
    std::string answer;    // the start of what the browser gets; "" = the site's answer
  } cases[] = {
      {"empty lines before the request are skipped",
       "\r\n\n\r\nGET http://{H}/a HTTP/1.1\r\nHost: {H}\r\n" + C + "\r\n",
       "GET /a HTTP/1.1\r\nHost: {H}\r\nConnection: close\r\n\r\n", ""},
      {"method alone", "GET\r\n\r\n", "", "-"},
      {"lower-case protocol", "GET http://{H}/ http/1.1\r\nHost: {H}\r\n\r\n", "", "-"},
      {"no protocol: no header lines read", "GET http://{H}/x\r\n",
       "GET /x \r\nConnection: close\r\n\r\n", ""},
      // The value follows the colon, blank or not: the 17 bytes are the body, never a request.
      {"Content-Length without a blank is the body's length",
       "POST http://{H}/p HTTP/1.1\r\nContent-Length:17\r\n" + C + "\r\nGET /x HTTP/1.1\r\n\r\n",
       "POST /p HTTP/1.1\r\nContent-Length:17\r\nConnection: close\r\n\r\nGET /x HTTP/1.1\r\n", ""},
      {"a length that is no number is refused",
       "POST http://{H}/p HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "", "HTTP/1.0 400\r\n"},
      {"lengths that disagree are refused",
       "POST http://{H}/p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "",
       "HTTP/1.0 400\r\n"},
      {"a request body goes upstream",
       "POST http://{H}/p HTTP/1.1\r\nContent-Length: 5\r\n" + C + "\r\nhello",
       "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", ""},
      {"hop-by-hop lines stay here; the proxy's own Connection line goes",
       "GET http://{H}/k HTTP/1.1\r\nConnection: close, X-Hop\r\nKeep-Alive: 300\r\n"
       "TE: trailers\r\nTrailer: X-T\r\nX-Hop: 1\r\nX-End: 2\r\n\r\n",
       "GET /k HTTP/1.1\r\nX-End: 2\r\nConnection: close\r\n\r\n", ""},
      {"PROXY- headers never reach the site",
       "GET http://{H}/k HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\nproxy-x-id: 1\r\n"
       "PROXY-CONNECTION: close\r\nAccept: */*\r\n\r\n",
       "GET /k HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\n\r\n", ""},
      {"UTF-8 path re-encoded in Windows-1251",
       "GET http://{H}/a%D0%91.gif HTTP/1.1\r\n" + C + "\r\n",
       "GET /a%C1.gif HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"another site's UTF-8 path goes as the browser wrote it",
       "GET http://{O}/a%D0%91.gif HTTP/1.1\r\n" + C + "\r\n",
       "GET /a%D0%91.gif HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"encoded boundaries stay encoded beside the re-encoded letters",
       "GET http://{H}/%D0%91%3Fx=%2F..%2Fa%23b?q=1 HTTP/1.1\r\n" + C + "\r\n",
       "GET /%C1%3Fx=%2F..%2Fa%23b?q=1 HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"a path that is not UTF-8 stays", "GET http://{H}/a%C1.gif HTTP/1.1\r\n" + C + "\r\n",
       "GET /a%C1.gif HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"plus and blank are escaped, the query kept",
       "GET http://{H}/a+b%20c?x=1+2 HTTP/1.1\r\n" + C + "\r\n",
       "GET /a%2Bb%20c?x=1+2 HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"a character Windows-1251 lacks keeps the path as sent",
       "GET http://{H}/%E4%B8%AD.gif HTTP/1.1\r\n" + C + "\r\n",
       "GET /%E4%B8%AD.gif HTTP/1.1\r\nConnection: close\r\n\r\n", ""},
      {"LF and CR line ends", "GET http://{H}/n HTTP/1.0\nAccept: a\rX: y\n\n",
       "GET /n HTTP/1.0\r\nAccept: a\r\nX: y\r\nConnection: close\r\n\r\n", ""},
      {"a chunked body goes upstream in its chunks",
       "POST http://{H}/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + C +
           "\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       ""},
      {"a length beside the chunks is taken out and the connection not kept",
       "POST http://{H}/p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       ""},
      {"a body whose last coding is not chunked has no end: refused",
       "POST http://{H}/p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello", "",
       "HTTP/1.0 400\r\n"},
  };
  // Each case gets its own site and environment, so Connections() and AllReceived() count that
  // case's traffic alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A site that serves one answer; a case forwarding two requests would not get both answered.
    TRawUpstream site({{kOk}});
    const std::string host = "127.0.0.1:" + std::to_string(site.Port());
    const std::string other = "localhost:" + std::to_string(site.Port());
    ::setenv("VELM_SITE_ROOT", ("http://" + host + "/").c_str(), 1);
    // {O} is replaced before {H}; neither replacement contains the other token, so the order
    // changes nothing.
    auto fill = [&](std::string text) {
      for (size_t p; (p = text.find("{O}")) != std::string::npos;) text.replace(p, 3, other);
      return Fill(text, host);
    };
    std::string answer = Exchange(fill(c.request));
    // An empty upstream means a refused request: "-" demands that the browser got no bytes at all,
    // and any other answer is a prefix such as "HTTP/1.0 400\r\n".
    if (c.upstream.empty()) {
      if (c.answer == "-")
        EXPECT_EQ(answer, "");
      else
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
      // A refused head must never open a connection to the site.
      EXPECT_EQ(site.Connections(), 0);
    } else {
      // Only the start is compared, because the proxy may add a Connection line to what the site
      // sent.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")) << answer;
      // A body may still be on its way to the site when the answer is through.
      const std::string expected = fill(c.upstream);
      // Polls for up to 200 × 10 ms = 2 s until at least as many bytes arrived as expected; the
      // exact comparison after it still fails on a shortfall or extra bytes.
      for (int i = 0; i < 200 && site.AllReceived().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(site.AllReceived(), expected);
    }
  }
}

// Two requests on one browser connection must go over a single upstream connection, with the
// browser's Proxy-Connection turned into the proxy's own Connection line and the absolute URI cut
// to its path.
TEST_F(ProxyRequest, ProxyConnectionKeepAliveKeepsTheConnection) {
  TRawUpstream site({{kOk}, {kOk}});
  std::string url = site.Url("/k");
  TTCPBlockSocket& c = Client();
  c.SendString("GET " + url + " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(c), kOk);
  // Appending "2" to the URL makes the second target "/k2", so the two requests can be told apart
  // in the received bytes.
  c.SendString("GET " + url + "2 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(c), kOk);
  // One connection for both shows that the upstream side was reused, not just the browser's.
  EXPECT_EQ(site.Connections(), 1);  // the upstream connection served both
  EXPECT_EQ(site.Received(0),
            "GET /k HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
            "GET /k2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
}

// Three cases: no login, a login, and a login with empty user and password, which still sends a
// Proxy-Authorization line; in every case the browser's own Proxy-Authorization is not passed on,
// and the port is written out as 80.
TEST_F(ProxyRequest, UpstreamProxyGetsAbsoluteUriWithPortAndCredentials) {
  struct {
    bool auth;
    std::string user, password;
    std::string expected;
  } cases[] = {
      {false, "u", "p", "GET http://velmara.test:80/p?q=1 HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {true, "u", "p",
       "GET http://velmara.test:80/p?q=1 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
       "Connection: close\r\n\r\n"},
      {true, "", "",
       "GET http://velmara.test:80/p?q=1 HTTP/1.1\r\nProxy-Authorization: Basic Og==\r\n"
       "Connection: close\r\n\r\n"},
  };
  // With a login, the proxy is first asked which scheme it takes, without the password.
  const std::string question =
      "HEAD http://velmara.test:80/ HTTP/1.1\r\nHost: velmara.test:80\r\nConnection: close\r\n\r\n";
  // The upstream proxy's answer to the scheme question offers Basic alone; the request's kOk
  // follows on the next connection.
  const TRawAnswer basicOnly{
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n"};
  for (const auto& c : cases) {
    // Called before each case so that every login case asks the scheme question anew, as the
    // expected received bytes require.
    ResetUpstreamLogins();
    TRawUpstream upstreamProxy(c.auth ? std::vector<TRawAnswer>{basicOnly, {kOk}}
                                      : std::vector<TRawAnswer>{{kOk}});
    TTransportSettings settings;
    settings.UseProxy = true;
    settings.ProxyAddress = "127.0.0.1";
    settings.ProxyPort = upstreamProxy.Port();
    settings.UseProxyAuth = c.auth;
    settings.ProxyUserName = c.user;
    settings.ProxyPassword = c.password;
    SetTransportSettings(settings);
    // The browser asked to close, so its answer carries the proxy's added "Connection: close"
    // line.
    EXPECT_EQ(Exchange("GET http://velmara.test/p?q=1 HTTP/1.1\r\nProxy-Authorization: x\r\n"
                       "Connection: close\r\n\r\n"),
              kOkClosing);
    // The question goes on a connection of its own, before the request's.
    EXPECT_EQ(upstreamProxy.AllReceived(), (c.auth ? question : "") + c.expected);
  }
}

// Heads over either limit get a 431 and never reach the site; a head exactly at both limits is
// still served.
TEST_F(ProxyRequest, OverlongLinesAndTooManyHeadersGet431AndEndTheConnection) {
  TRawUpstream site({{kOk}, {kOk}});
  std::string url = site.Url("/x");
  // The "?" plus kProxyMaxLineLength letters alone already make the request line longer than the
  // limit.
  std::string longLine =
      "GET " + url + "?" + std::string(kProxyMaxLineLength, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(Exchange(longLine).starts_with("HTTP/1.0 431\r\n"));
  std::string manyHeaders = "GET " + url + " HTTP/1.1\r\n";
  // The loop runs kProxyMaxHeaderLines + 1 times, one header line past the limit.
  for (size_t i = 0; i <= kProxyMaxHeaderLines; ++i)
    manyHeaders += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_TRUE(Exchange(manyHeaders + "\r\n").starts_with("HTTP/1.0 431\r\n"));
  EXPECT_EQ(site.Connections(), 0);

  // Right at the limits the request still goes through.
  std::string atLimit = "GET " + url + " HTTP/1.1\r\n";
  // kProxyMaxHeaderLines − 1 lines here plus X-Long below give exactly kProxyMaxHeaderLines header
  // lines.
  for (size_t i = 0; i + 1 < kProxyMaxHeaderLines; ++i)
    atLimit += "X-H: " + std::to_string(i) + "\r\n";
  // "X-Long: " is 8 characters, so the line without its CRLF is exactly kProxyMaxLineLength bytes
  // long.
  atLimit += "X-Long: " + std::string(kProxyMaxLineLength - 8, 'b') + "\r\n\r\n";
  EXPECT_EQ(Exchange(atLimit), kOk);
}

// Restarts the proxy with a 300 ms time-out, so an idle kept connection must be dropped long
// before the 5 s receive wait ends.
TEST_F(ProxyRequest, SilentClientAfterKeptAliveAnswerIsDisconnected) {
  TearDown();
  StartProxy("http://velmara.test/", 300);
  TRawUpstream site({{kOk}});
  TTCPBlockSocket& c = Client();
  c.SendString("GET " + site.Url("/k") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(c), kOk);
  auto start = std::chrono::steady_clock::now();
  // An empty read with a reset, within 3 s, shows that the proxy closed the connection rather than
  // the wait running out.
  EXPECT_EQ(c.RecvPacket(5000), "");
  EXPECT_EQ(c.LastError(), kSockErrConnReset);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// For each case, the first answer must drop the site's keep-alive lines and carry "Connection:
// close" exactly when the browser's connection is not kept; a second request is answered only if
// it is kept.
TEST_F(ProxyRequest, KeepAliveFollowsTheBrowsersVersionAndItsConnectionLines) {
  // Whether the browser's connection serves a second request, and what the first answer says.
  struct {
    std::string protocol, lines;
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Proxy-Connection: keep-alive\r\n", true},
      {"HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.1", "Proxy-Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: keep-alive\r\nProxy-Connection: close\r\n", false},
      {"HTTP/1.1", "Connection: Upgrade, CLOSE\r\n", false},
      // A proxy keeps no HTTP/1.0 connection, whatever the browser asks.
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0", "Proxy-Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.lines);
    // The site keeps its connection and says so; that is its business, not the browser's.
    TRawUpstream site({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
                        "Keep-Alive: timeout=5\r\n\r\nok"},
                       {kOk}});
    // A new browser connection for each case, so an earlier kept connection cannot answer this
    // case's second request.
    TTCPBlockSocket& browser = Client();
    browser.SendString("GET " + site.Url("/a") + " " + c.protocol + "\r\n" + c.lines + "\r\n");
    const std::string first = ReadAnswer(browser);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_EQ(first.find("Keep-Alive"), std::string::npos) << first;
    EXPECT_EQ(first.find("Connection: keep-alive"), std::string::npos) << first;
    EXPECT_EQ(first.find("Connection: close\r\n") != std::string::npos, !c.kept) << first;
    // The browser's own Connection lines never reach the site: only the proxy's one line.
    const std::string sent = site.Received(0);
    EXPECT_EQ(sent.find("Proxy-Connection"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Upgrade"), std::string::npos) << sent;
    // The second search starts one byte after the first match, so it finds any further Connection
    // line but not the same one again.
    const size_t line = sent.find("\r\nConnection: ");
    EXPECT_NE(line, std::string::npos) << sent;
    EXPECT_EQ(sent.find("\r\nConnection: ", line + 1), std::string::npos) << sent;
    browser.SendString("GET " + site.Url("/b") + " HTTP/1.1\r\n\r\n");
    // A 1 s wait: an empty answer means the proxy closed the connection after the first answer.
    const std::string second = ReadAnswer(browser, 1000);
    EXPECT_EQ(!second.empty(), c.kept) << second;
  }
}
