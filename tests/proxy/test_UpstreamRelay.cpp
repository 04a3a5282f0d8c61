// What the relay passes back to the browser, byte for byte, and when it keeps the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "net/Transport.h"
#include "platform/Encoding.h"

using namespace velm;
using namespace velm::test;

namespace {

// A complete answer whose Content-Length of 2 matches its body "ok". It is scripted after each
// case for the follow-up request, and ReadAnswer must return it byte for byte.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Builds n bytes of letters that do not repeat every 26. The i / 251 term shifts the sequence
// every 251 bytes, so a lost, doubled or shifted stretch changes the bytes. For example, i = 0
// gives 'a', i = 1 gives 'h', and i = 251 gives (1757 + 1) % 26 = 16, which is 'q'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Builds the proxy's 502 page exactly as the browser must get it. Content-length is taken from the
// body's real size, so editing the text keeps the header right. The page always carries
// "proxy-Connection: close". hostPort is inserted as given, so callers decide between a name and
// an address and which port is shown.
std::string ConnectErrorPage(const std::string& hostPort) {
  std::string body =
      "<html>\r\n<head><title>Connection error</title></head>\r\n<body>\r\n"
      "<H1>Connection error</H1>\r\n<P>\r\nUnable to connect with: " +
      hostPort +
      "\r\n<P>\r\nRequested address is bad, or server is not accessible now.\r\n<P>\r\n"
      "<H2>Error 502</H2>\r\n<P>\r\n</body>\r\n</html>\r\n";
  return "HTTP/1.0 502\r\nContent-type: text/html\r\nContent-length: " +
         std::to_string(body.size()) + "\r\nproxy-Connection: close\r\n\r\n" + body;
}

// One answer of the site, and what the browser must get for it.
struct TRelayCase {
  // Shown by SCOPED_TRACE, so a failing case can be told apart within one test.
  const char* name;
  std::string method;
  // The site's scripted bytes. Where the case name says the body runs until the site closes, the
  // second field is set to true.
  TRawAnswer answer;
  std::string expected;  // defaults to the answer's bytes
  // True when the browser's connection must serve a second request after this answer. False when
  // the proxy must end it.
  bool keptOpen;
  bool newUpstream = false;  // the next request goes on a new upstream connection
};

// An answer as the browser gets it: the site's Connection and Keep-Alive lines are the site's own
// business, and a connection that ends after the answer says so in the proxy's own line.
std::string AsRelayed(const std::string& answer, bool keptOpen) {
  // An answer with no blank line yet, such as a head cut short, has nothing to rewrite and is
  // compared as it came.
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  // The interim answers before the final one pass as they came.
  size_t start = 0;
  // Skips every complete "HTTP/1.1 1xx" head except 101, leaving start at the final answer's
  // status line. With "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ...", start becomes 25, the first
  // byte after the interim head.
  for (size_t next; answer.compare(start, 9, "HTTP/1.1 ") == 0 && answer[start + 9] == '1' &&
                    answer.compare(start + 9, 3, "101") != 0 &&
                    (next = answer.find("\r\n\r\n", start)) != std::string::npos;)
    start = next + 4;
  // headEnd is the final answer's blank line, not the first one in the bytes.
  const size_t headEnd = answer.find("\r\n\r\n", start);
  std::string head, line;
  // Runs up to headEnd + 2, so the last header line keeps its CRLF. The blank line's own CRLF
  // stays in the remainder appended below.
  for (size_t p = start; p < headEnd + 2;) {
    const size_t e = answer.find("\r\n", p);
    line = answer.substr(p, e - p);
    p = e + 2;
    const std::string lower = LowerCase(line);
    if (lower.starts_with("connection:") || lower.starts_with("keep-alive:")) continue;
    head += line + "\r\n";
  }
  // A switch to another protocol keeps its head as it came.
  if (answer.compare(start, 12, "HTTP/1.1 101") == 0) return answer;
  // The close line goes last in the head, after every kept header. For kOk with keptOpen false,
  // this gives "...Content-Length: 2\r\nConnection: close\r\n\r\nok".
  if (!keptOpen) head += "Connection: close\r\n";
  // Interim heads, the filtered final head, then the blank line and body unchanged.
  return answer.substr(0, start) + head + answer.substr(headEnd + 2);
}

class UpstreamRelay : public TProxyFixture {
 protected:
  // Every test starts with a proxy already listening. Tests that need other proxy settings restart
  // it themselves.
  void SetUp() override { StartProxy("http://velmara.test/"); }

  // Sends the case's request; the browser gets the expected bytes, then either a kept
  // connection that serves the next request or the connection's end.
  void ExpectRelayed(const TRelayCase& c) {
    SCOPED_TRACE(c.name);
    // The site answers the case first and kOk second. The follow-up request can then show whether
    // the same upstream connection was reused.
    TRawUpstream site({c.answer, {kOk}});
    const std::string expected =
        c.expected.empty() ? AsRelayed(c.answer.Bytes, c.keptOpen) : c.expected;
    TTCPBlockSocket& client = Client();
    // A POST carries a three-byte body announced by its length. Any other method ends its head
    // with the blank line alone.
    std::string body = c.method == "POST" ? "Content-Length: 3\r\n\r\nabc" : "\r\n";
    client.SendString(c.method + " " + site.Url("/r") +
                      " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n" + body);
    // Reads exactly the expected size. Extra bytes from the proxy would surface in the follow-up
    // read or in the close check rather than here.
    EXPECT_EQ(client.RecvBufferStr(expected.size(), 5000), expected);
    if (c.keptOpen) {
      client.SendString("GET " + site.Url("/next") +
                        " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
      EXPECT_EQ(ReadAnswer(client), kOk);
      // One upstream connection means the proxy reused it for /next. Two means it opened a new one
      // after this answer.
      EXPECT_EQ(site.Connections(), c.newUpstream ? 2 : 1);
    } else {
      // An empty packet together with the reset error is how the socket layer reports that the
      // proxy closed the browser's connection.
      EXPECT_EQ(client.RecvPacket(3000), "");
      EXPECT_EQ(client.LastError(), kSockErrConnReset);
    }
  }
};

}  // namespace

TEST_F(UpstreamRelay, AnswersPassUnchangedAndDecideKeepAlive) {
  // 70000 bytes is more than one socket read is likely to carry, so the relay must keep reading
  // until the length is met.
  const std::string body70000 = Pattern(70000);
  const std::string chunk26 = Pattern(26);
  const TRelayCase cases[] = {
      {"body of 70000 bytes in two pieces",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body70000},
       "",
       true},
      {"chunked with an extension and a non-hex size",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + chunk26 +
        "\r\nzz\r\nX-Trailer: 1\r\n\r\n"},
       "",
       true},
      {"chunked with a chunk of 100000 bytes, then the last chunk",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + Pattern(100000) +
        "\r\n0\r\n\r\n"},
       "",
       true},
      {"100 Continue before the final answer",
       "POST",
       {"HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "",
       true},
      {"HEAD with a length gets no body",
       "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
       "",
       true},
      {"404 without length relayed until the site closes",
       "GET",
       {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\nnot found text", true},
       "",
       false},
      {"GET 200 without length relayed until the site closes",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body70000, true},
       "",
       false},
      {"Connection: close reaches the browser and ends the connection",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
       "",
       false},
      {"length 0", "GET", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, "", true},
  };
  // Cases run in order on fresh sites but share the fixture's proxy. A failure in one case is
  // reported under its name and does not stop the rest.
  for (const TRelayCase& c : cases) ExpectRelayed(c);
}

TEST_F(UpstreamRelay, HttpOneZeroClientIsNotKeptAlive) {
  // An HTTP/1.0 request asking for keep-alive still gets the answer with "Connection: close"
  // added, and the connection ends.
  TRawUpstream site({{kOk}});
  EXPECT_EQ(Exchange("GET " + site.Url("/a") + " HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"),
            AsRelayed(kOk, false));
}

TEST_F(UpstreamRelay, FailedConnectGivesThe502PageByteForByte) {
  // The port is expected to have no listener, so the connect fails and the page names the address
  // and port as typed in the URL.
  int port = UnusedPort();
  EXPECT_EQ(Exchange("GET http://127.0.0.1:" + std::to_string(port) + "/x HTTP/1.1\r\n\r\n"),
            ConnectErrorPage("127.0.0.1:" + std::to_string(port)));

  // Through an upstream proxy the page names that proxy.
  TTransportSettings settings;
  // With an upstream proxy set, the failing connect is to that proxy, so the page names it rather
  // than velmara.test.
  settings.UseProxy = true;
  settings.ProxyAddress = "127.0.0.1";
  settings.ProxyPort = port;
  SetTransportSettings(settings);
  EXPECT_EQ(Exchange("GET http://velmara.test/x HTTP/1.1\r\n\r\n"),
            ConnectErrorPage("127.0.0.1:" + std::to_string(port)));
}

TEST_F(UpstreamRelay, BrokenAnswersGetTheProxysPageOrEndTheConnection) {
  struct {
    const char* name;
    TRawAnswer answer;
    std::string expected;
  } cases[] = {
      // Nothing of an answer reached the browser: the proxy's page names the cause.
      {"status line not HTTP/", {"ICY 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "HTTP/1.0 502"},
      {"site closes before answering", {"", true}, "HTTP/1.0 502"},
      {"site closes inside the head", {"HTTP/1.1 200 OK\r\nContent-Le", true}, "HTTP/1.0 502"},
      // The head was already sent: the connection just ends.
      {"body shorter than its length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
  };
  // Status line plus kProxyMaxHeaderLines + 1 lines of X-H: one header line more than the limit
  // allows.
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i <= kProxyMaxHeaderLines; ++i) manyHeaders += "X-H: 1\r\n";
  // A single header line whose value alone is kProxyMaxLineLength bytes, so the whole line is
  // longer than the limit.
  std::string longHeader =
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(kProxyMaxLineLength, 'x') + "\r\n\r\n";
  // Nothing of an answer head goes out before the head is complete and within the limits.
  struct {
    const char* name;
    TRawAnswer answer;
    std::string expected;
  } limits[] = {
      {"more header lines than the limit", {manyHeaders + "Content-Length: 2\r\n\r\nok"}, ""},
      {"a header line longer than the limit", {longHeader}, ""},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.name);
    TRawUpstream site({c.answer});
    const std::string answer = Exchange("GET " + site.Url("/b") + " HTTP/1.1\r\n\r\n");
    // Either limit must end in the proxy's page, not the site's 200.
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 502\r\n")) << answer;
    // No X-H line may have gone out before the limit was found. For the long-line case this check
    // holds trivially.
    EXPECT_EQ(answer.find("X-H"), std::string::npos);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRawUpstream site({c.answer});
    // Only a prefix is compared. The 502 page's tail depends on the site's port, and the
    // short-body case may end at any point after its head.
    EXPECT_TRUE(
        Exchange("GET " + site.Url("/b") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n")
            .starts_with(c.expected));
  }
}

TEST_F(UpstreamRelay, UpstreamConnectionIsKeptPerHostAndPort) {
  // Two sites: a answers once, and b answers once for each of its two expected connections.
  TRawUpstream a({{kOk}}), b({{kOk}, {kOk}});
  TTCPBlockSocket& client = Client();
  auto get = [&](const std::string& url) {
    client.SendString("GET " + url + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    return ReadAnswer(client);
  };
  EXPECT_EQ(get(a.Url("/1")), kOk);
  // Same host, another port: must reach the second server, not the first one's connection.
  EXPECT_EQ(get(b.Url("/2")), kOk);
  // Same port, another host name: a new upstream connection.
  EXPECT_EQ(get("http://localhost:" + std::to_string(b.Port()) + "/3"), kOk);
  EXPECT_EQ(a.Connections(), 1);
  // The proxy forwards the path alone and turns Proxy-Connection into Connection.
  EXPECT_EQ(a.Received(0), "GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(b.Connections(), 2);
  EXPECT_EQ(b.Received(0), "GET /2 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(b.Received(1), "GET /3 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
}

TEST_F(UpstreamRelay, ConnectTunnelRelaysBothWaysAndOutlivesTheTimeOut) {
  // The proxy is restarted with 400 as its time-out so the quiet period below can last several
  // times that long.
  TearDown();
  StartProxy("http://velmara.test/", 400);
  TTCPBlockSocket listener;
  listener.Bind("127.0.0.1", "0");
  listener.Listen();
  TTCPBlockSocket& client = Client();
  // "early" follows the CONNECT head in the same send. It must reach the server once the tunnel is
  // up, not be taken as a second request.
  client.SendString("CONNECT 127.0.0.1:" + std::to_string(listener.GetLocalPort()) +
                    " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  ASSERT_TRUE(listener.CanRead(3000));
  TTCPBlockSocket server;
  server.SetSocket(listener.Accept());
  // 39 is the length of "HTTP/1.1 200 Connection established\r\n\r\n", so nothing more is read
  // here and "early" cannot be mistaken for part of the reply.
  EXPECT_EQ(client.RecvBufferStr(39, 3000), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(server.RecvBufferStr(5, 3000), "early");  // bytes sent right after the head
  server.SendString("from site");
  EXPECT_EQ(client.RecvBufferStr(9, 3000), "from site");
  client.SendString("from browser");
  EXPECT_EQ(server.RecvBufferStr(12, 3000), "from browser");
  // The tunnel holds no worker.
  for (int i = 0; i < 300 && LocalProxyService()->BusyWorkers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Polled for up to 300 × 10 ms. An open tunnel must not count as a busy worker, but must still
  // be counted as a tunnel.
  EXPECT_EQ(LocalProxyService()->BusyWorkers(), 0);
  EXPECT_EQ(LocalProxyService()->OpenTunnels(), 1u);

  // Quiet for several times the proxy's time-out, as an idle WebSocket is: still open.
  EXPECT_FALSE(client.CanRead(1500));
  EXPECT_FALSE(server.CanRead(0));
  server.SendString("still here");
  EXPECT_EQ(client.RecvBufferStr(10, 3000), "still here");
  // A large piece each way goes through whole.
  const std::string big = Pattern(3 << 20);
  std::thread sender([&] { client.SendString(big); });
  EXPECT_EQ(server.RecvBufferStr(big.size(), 10000), big);
  sender.join();
  // One side closing is passed on to the other; once both have, the tunnel is gone.
  client.CloseSocket();
  // The browser's close reaches the site as an empty read with a reset. Only after the server also
  // closes does the tunnel count fall to zero.
  EXPECT_EQ(server.RecvPacket(3000), "");
  EXPECT_EQ(server.LastError(), kSockErrConnReset);
  server.CloseSocket();
  for (int i = 0; i < 300 && LocalProxyService()->OpenTunnels() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LocalProxyService()->OpenTunnels(), 0u);
}

TEST_F(UpstreamRelay, ConnectTunnelEndsWhenOneSideCloses) {
  TTCPBlockSocket listener;
  listener.Bind("127.0.0.1", "0");
  listener.Listen();
  TTCPBlockSocket& client = Client();
  client.SendString("CONNECT 127.0.0.1:" + std::to_string(listener.GetLocalPort()) +
                    " HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(listener.CanRead(3000));
  TTCPBlockSocket server;
  server.SetSocket(listener.Accept());
  // An HTTP/1.0 CONNECT gets the same reply with the client's version. It is also 39 bytes long.
  EXPECT_EQ(client.RecvBufferStr(39, 3000), "HTTP/1.0 200 Connection established\r\n\r\n");
  server.SendString("last words");
  server.CloseSocket();
  // ReadAll returns what arrived before the end. The site's last bytes must reach the browser
  // before the proxy closes its side.
  EXPECT_EQ(ReadAll(client), "last words");
}

TEST_F(UpstreamRelay, ConnectThroughUpstreamProxyAsksThatProxyFirst) {
  struct {
    bool auth;
    TRawAnswer proxyAnswer;
    bool established;
  } cases[] = {
      {true, {"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\nserver-hello"}, true},
      {false, {"HTTP/1.0 200 OK\r\n\r\nserver-hello"}, true},
      {true, {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}, false},
  };
  // With a login, the proxy is first asked (on a connection of its own, without the password)
  // which scheme it takes.
  const std::string question =
      "HEAD http://velmara.test:443/ HTTP/1.1\r\nHost: velmara.test:443\r\nConnection: "
      "close\r\n\r\n";
  const TRawAnswer basicOnly{
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n"};
  for (const auto& c : cases) {
    // Each login case expects the scheme question again, so what earlier cases left is cleared
    // first.
    ResetUpstreamLogins();
    // With a login, the upstream proxy's first answer is the 407 offering Basic, and the case's
    // answer comes second.
    TRawUpstream upstreamProxy(c.auth ? std::vector<TRawAnswer>{basicOnly, c.proxyAnswer}
                                      : std::vector<TRawAnswer>{c.proxyAnswer});
    TTransportSettings settings;
    settings.UseProxy = true;
    settings.ProxyAddress = "127.0.0.1";
    settings.ProxyPort = upstreamProxy.Port();
    settings.UseProxyAuth = c.auth;
    settings.ProxyUserName = "u";
    settings.ProxyPassword = "p";
    SetTransportSettings(settings);
    TTCPBlockSocket& client = Client();
    client.SendString("CONNECT velmara.test:443 HTTP/1.1\r\nHost: velmara.test:443\r\n\r\n");
    // What the upstream proxy must receive over all its connections. With a login, that is the
    // HEAD question followed by the CONNECT carrying the credentials.
    std::string expectedAsk = std::string(c.auth ? question : "") +
                              "CONNECT velmara.test:443 HTTP/1.1\r\nHost: velmara.test:443\r\n" +
                              std::string(c.auth ? "Proxy-Authorization: Basic dTpw\r\n" : "") +
                              "\r\n";
    if (c.established) {
      EXPECT_EQ(client.RecvBufferStr(39, 3000), "HTTP/1.1 200 Connection established\r\n\r\n");
      EXPECT_EQ(client.RecvBufferStr(12, 3000), "server-hello");
      client.SendString("client-hello");
      // Waits until the upstream side has the ask plus the 12 bytes of "client-hello". The tunnel
      // must pass browser bytes on after the reply.
      for (int i = 0; i < 300 && upstreamProxy.AllReceived().size() < expectedAsk.size() + 12; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(upstreamProxy.AllReceived(), expectedAsk + "client-hello");
    } else {
      // A refused login is told as such, never as a proxy that cannot be reached.
      std::string page = ReadAll(client);
      EXPECT_TRUE(page.starts_with("HTTP/1.0 502\r\n")) << page;
      // The text is passed through Ansi before the search, so it is compared in the encoding the
      // proxy writes its page in.
      EXPECT_NE(page.find(Ansi(" отклонил имя пользователя или пароль (ответ 407)")),
                std::string::npos)
          << page;
      // After the refusal nothing more is sent upstream, and the browser's connection ends with
      // the page.
      EXPECT_EQ(upstreamProxy.AllReceived(), expectedAsk);
    }
    client.CloseSocket();
  }
}

TEST_F(UpstreamRelay, FramingThatCouldBeReadTwoWaysReachesTheBrowserOneWay) {
  // Bytes placed after the chunked body. If the proxy framed by Content-Length instead, they would
  // be read as part of the answer or as a second answer.
  const std::string planted = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nplanted";
  // Cases with an explicit expected value show how the proxy rewrites the head. An empty value
  // means the site's bytes pass as AsRelayed gives them. The last field says the follow-up needs a
  // new upstream connection.
  const TRelayCase cases[] = {
      {"chunked wins over a length, which is not passed on",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n" +
        planted},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true,
       true},
      {"a CR alone inside a header line is a blank",
       "GET",
       {"HTTP/1.1 200 OK\r\nX-Echo: a\rSet-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nX-Echo: a Set-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok",
       true,
       false},
      {"a length without a blank after the colon",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\nok"},
       "",
       true,
       false},
      {"blanks before a header's colon are taken out",
       "GET",
       {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true,
       false},
      {"a header continued on an indented line is joined",
       "GET",
       {"HTTP/1.1 200 OK\r\nX-A: a\r\n\tb\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nX-A: a b\r\nContent-Length: 2\r\n\r\nok",
       true,
       false},
      {"a 304 has no body whatever its length says",
       "GET",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 512\r\n\r\n"},
       "",
       true,
       false},
      {"Early Hints, then the final answer",
       "GET",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kOk},
       "",
       true,
       false},
      {"102, 103 and 100 in a row, then the final answer",
       "POST",
       {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n" +
        kOk},
       "",
       true,
       false},
      {"a last coding other than chunked: the body runs until the site closes",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef", true},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nabcdef",
       false,
       true},
      {"a POST answered without a length is relayed whole",
       "POST",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + Pattern(70000), true},
       "",
       false,
       true},
      {"101 ends the exchange",
       "GET",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
       "",
       false,
       true},
  };
  // Each case goes through the same path as the keep-alive table: exact bytes, then the follow-up
  // or the close.
  for (const TRelayCase& c : cases) ExpectRelayed(c);
}

TEST_F(UpstreamRelay, LengthsThatAreNoLengthGiveThe502PageAndNothingOfTheAnswer) {
  // A repeated length, text after the digits, a sign, and two different values in a list: none
  // gives one length. The proxy must send its page, with none of the site's bytes.
  for (const std::string length : {"Content-Length: 2\r\nContent-Length: 40", "Content-Length: 2x",
                                   "Content-Length: -2", "Content-Length: 2, 3"}) {
    SCOPED_TRACE(length);
    TRawUpstream site({{"HTTP/1.1 200 OK\r\n" + length + "\r\n\r\nok"}});
    EXPECT_EQ(Exchange("GET " + site.Url("/r") + " HTTP/1.1\r\n\r\n"),
              ConnectErrorPage("127.0.0.1:" + std::to_string(site.Port())));
  }
  // Equal lengths in a list are one length.
  TRawUpstream site({{"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok"}});
  // The list of two equal values passes unchanged, header line included.
  EXPECT_EQ(Exchange("GET " + site.Url("/r") + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok");
}

TEST_F(UpstreamRelay, RequestsForOurOwnPortGetThe502PageAtOnce) {
  // fPort is the port this proxy listens on.
  const std::string own = std::to_string(fPort);
  std::string repeated;
  // A path holding many copies of a "://" address on the proxy's port. Only an address right after
  // the method counts.
  for (int i = 0; i < 70; ++i) repeated += "x://127.0.0.1:" + own + "/";
  struct {
    const char* name;
    std::string request;
    std::string page;
  } cases[] = {
      {"our address", "GET http://127.0.0.1:" + own + "/a HTTP/1.1\r\n\r\n",
       ConnectErrorPage("127.0.0.1:" + own)},
      {"our name", "GET http://localhost:" + own + "/a HTTP/1.1\r\n\r\n",
       ConnectErrorPage("localhost:" + own)},
      {"the any-address", "GET http://0.0.0.0:" + own + "/a HTTP/1.1\r\n\r\n",
       ConnectErrorPage("0.0.0.0:" + own)},
      {"a tunnel", "CONNECT 127.0.0.1:" + own + " HTTP/1.1\r\n\r\n",
       ConnectErrorPage("127.0.0.1:" + own)},
      {"\"://\" further on does not make an address", "GET /" + repeated + " HTTP/1.1\r\n\r\n",
       ConnectErrorPage(":80")},
      {"one of them with a scheme in front",
       "GET http://127.0.0.1:" + own + "/" + repeated + " HTTP/1.1\r\n\r\n",
       ConnectErrorPage("127.0.0.1:" + own)},
  };
  // Exchange must return exactly the page, at once, with no connect attempt looping back into the
  // proxy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.request), c.page);
  }
  // An upstream proxy set to our own port is no way out either.
  TTransportSettings settings;
  settings.UseProxy = true;
  settings.ProxyAddress = "127.0.0.1";
  settings.ProxyPort = fPort;
  SetTransportSettings(settings);
  EXPECT_EQ(Exchange("GET http://velmara.test/x HTTP/1.1\r\n\r\n"),
            ConnectErrorPage("127.0.0.1:" + own));
  // The empty settings turn off the upstream proxy again before the worker check.
  SetTransportSettings({});
  // Nothing is left waiting on itself.
  for (int i = 0; i < 300 && LocalProxyService()->BusyWorkers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Polled for up to 300 × 10 ms. None of the refused requests may leave a worker waiting on a
  // connection to the proxy itself.
  EXPECT_EQ(LocalProxyService()->BusyWorkers(), 0);
}

TEST_F(UpstreamRelay, ExpectContinueLetsTheSitesAnswerThroughBeforeTheBody) {
  // Content-Length 5 matches the five bytes of body below. Keep-alive lets the first case reuse
  // the connection.
  const std::string head =
      " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
      "Proxy-Connection: keep-alive\r\n\r\n";
  // The body ends in a blank line so that the scripted site answers it as a head of its own.
  const std::string body = "x\r\n\r\n";
  // The interim answer the site sends to let the body through.
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    SCOPED_TRACE("the site's 100 reaches the browser while it holds its body back");
    // The site answers the head with 100 Continue, then answers the body, read as a second head,
    // with kOk.
    TRawUpstream site({{cont}, {kOk}});
    TTCPBlockSocket& client = Client();
    client.SendString("POST " + site.Url("/up") + head);
    EXPECT_EQ(client.RecvBufferStr(cont.size(), 5000), cont);
    client.SendString(body);
    EXPECT_EQ(ReadAnswer(client), kOk);
    // Two heads means the body reached the site. The first request's bytes must end with the body
    // right after the blank line.
    EXPECT_TRUE(site.WaitHeads(2));
    EXPECT_TRUE(site.Received(0).ends_with("\r\n\r\n" + body));
  }
  {
    SCOPED_TRACE("a site that refuses at once: its answer, then the connection ends");
    const std::string refusal = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
    TRawUpstream site({{refusal}});
    TTCPBlockSocket& client = Client();
    client.SendString("POST " + site.Url("/up") + head);
    // The 19 extra bytes are "Connection: close\r\n", which the proxy adds because it ends the
    // connection after a refusal.
    EXPECT_EQ(client.RecvBufferStr(refusal.size() + 19, 5000), AsRelayed(refusal, false));
    // The body the browser sends anyway is never taken for a request.
    client.SendString(body);
    // Nothing comes back for the late body, and the site saw only the first head.
    EXPECT_EQ(ReadAll(client), "");
    EXPECT_EQ(site.Heads(), 1);
  }
  {
    SCOPED_TRACE("a site that waits for the body: the browser sends it after its own wait");
    // An empty first answer: the site sends nothing for the head and answers only once the body
    // arrives.
    TRawUpstream site({{""}, {kOk}});
    TTCPBlockSocket& client = Client();
    client.SendString("POST " + site.Url("/up") + head);
    // The proxy must not make up a 100 of its own: for 200 units the browser gets nothing.
    EXPECT_FALSE(client.CanRead(200));
    client.SendString(body);
    EXPECT_EQ(ReadAnswer(client), kOk);
  }
}

// A process short of descriptors cannot make the pipe a large body goes through: the body is
// copied whole as a small one, by length and until the site closes.
TEST_F(UpstreamRelay, ALargeBodyWithoutAPipeIsCopiedWhole) {
  // 1 << 20 is 1048576 bytes of a repeating a-to-z pattern, so a lost stretch changes the tail
  // that is compared.
  std::string large(1 << 20, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct TCase {
    const char* name;
    TRawAnswer answer;
  } cases[] = {
      {"by length",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
        false, 500}},
      {"until the site closes", {"HTTP/1.1 200 OK\r\n\r\n" + large, true, 500}},
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRawUpstream site({c.answer});
    TTCPBlockSocket& client = Client();
    client.SendString("GET " + site.Url("/large") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    // While the site waits before its answer, every free descriptor is taken.
    ASSERT_TRUE(site.WaitHeads(1));
    // The soft limit is capped at 4096 so that opening descriptors until failure ends after a
    // bounded number of opens.
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(4096, before.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    // Opens /dev/null until open fails, leaving the proxy no free descriptor while it relays the
    // answer.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const std::string answer = ReadAll(client, 10000);
    // Descriptors are released and the limit restored before any EXPECT, so a failing case does
    // not starve the rest of the run.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    // The whole body must arrive, by length or until close. On failure, the size shows how much
    // got through.
    EXPECT_TRUE(answer.ends_with(large)) << answer.size();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  }
}
