// The game site over https through the proxy, with real TLS on loopback: the proxy answers the
// site's CONNECT itself with the installation's certificate, serves package files from the
// mirror and fetches misses from the https site (whose own test authority the test trusts),
// refuses a site whose certificate does not verify with its page, and tunnels every other
// host's CONNECT untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "common/SiteCertificate.h"
#include "net/Transport.h"
#include "platform/FileIO.h"
#include "proxy/ProxyLimits.h"
#include "proxy/SiteTls.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackListener.h"
#include "support/TlsSite.h"
#include "tls/TlsContexts.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"

using namespace velm;
using namespace velm::test;

namespace {

constexpr int kWaitMs = 5000;

std::string Bytes(size_t n, char seed) {
  std::string s(n, seed);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 17);
  return s;
}

std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// An upstream proxy that takes only CONNECT with the login u:p in Basic and then passes bytes
// both ways; anything else (the question for its login scheme) gets its 407. It keeps every
// head it read.
class TTunnellingProxy : public TLoopbackPeer {
 public:
  TTunnellingProxy() {
    StartAccepting([this](int fd) { return std::function<void()>([this, fd] { Serve(fd); }); });
  }
  ~TTunnellingProxy() { StopServing(); }
  std::vector<std::string> Heads() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHeads;
  }

 private:
  void Serve(int fd) {
    TTCPBlockSocket browser;
    browser.SetSocket(fd);
    std::string head;
    while (!head.ends_with("\r\n\r\n") && browser.LastError() == 0 && head.size() < 65536)
      head += browser.RecvBufferStr(1, kWaitMs);
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fHeads.push_back(head);
    }
    const bool connect = head.starts_with("CONNECT 127.0.0.1:");
    if (!connect || head.find("\r\nProxy-Authorization: Basic dTpw\r\n") == std::string::npos) {
      browser.SendString(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"t\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string port = head.substr(18, head.find(' ', 18) - 18);
    TTCPBlockSocket site;
    site.Connect("127.0.0.1", port);
    browser.SendString("HTTP/1.1 200 Connection established\r\n\r\n");
    while (!fStop && browser.LastError() == 0 && site.LastError() == 0) {
      bool fromBrowser = false, fromSite = false;
      if (!TTCPBlockSocket::CanReadEither(browser, site, 50, fromBrowser, fromSite)) continue;
      if (fromBrowser) site.SendString(browser.RecvPacket(0));
      if (fromSite) browser.SendString(site.RecvPacket(0));
    }
  }

  mutable std::mutex fMutex;
  std::vector<std::string> fHeads;
};

class SiteTls : public TProxyFixture {
 protected:
  void SetUp() override {
    InitializeUpdateProcessor();
    FilesUpdated = true;
    SetSiteTlsWanted(true);
    // The proxy's time-out is longer than the handshake's limit, so that the limit shows.
    StartProxy(fSite.HttpsUrl("/"), kSiteTlsHandshakeMs * 4);
    CreateSingleFileUpdater();
    std::string why;
    // The proxy made the installation's identity at its start; the browser trusts it.
    fLocal = TLocalIdentity::LoadOrMake(fFolder->Dir(), "127.0.0.1", &why);
    ASSERT_TRUE(fLocal) << why;
    fBrowserTrust.reset(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(fBrowserTrust.get()), fLocal->Authority());
    SSL_CTX_set_verify(fBrowserTrust.get(), SSL_VERIFY_PEER, nullptr);
  }
  void TearDown() override {
    TProxyFixture::TearDown();
    SetSiteTlsWanted(false);
    SetSiteTrustForTests("");
    FinalizeUpdateProcessor();
    FilesUpdated = false;
  }
  // A CONNECT to port of 127.0.0.1 and the proxy's answer to it.
  TTCPBlockSocket& Connect(int port, std::string& answer) {
    TTCPBlockSocket& c = Client();
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    c.SendString("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    answer = c.RecvString(kWaitMs) + "\r\n";
    answer += c.RecvString(kWaitMs) + "\r\n";
    c.SendTimeout = kWaitMs;
    return c;
  }
  // The site's secure connection as a browser that trusts the local authority opens it.
  TTCPBlockSocket& OpenSite() {
    std::string answer;
    TTCPBlockSocket& c = Connect(fSite.Port(), answer);
    EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_TRUE(c.StartTlsClient(fBrowserTrust.get(), "127.0.0.1", kWaitMs)) << c.TlsFailure();
    return c;
  }
  void PutFile(const std::string& relative, const std::string& bytes) {
    TMemoryStream stream(bytes);
    SaveStreamToFile(stream, Pub(relative));
  }
  static std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }

  TTestAuthority fSiteAuthority;
  TLoopbackHttpServer fBackend;
  TTlsSite fSite{fSiteAuthority, fBackend.Port()};
  std::unique_ptr<TLocalIdentity> fLocal;
  TSslContextPtr fBrowserTrust;
};

}  // namespace

TEST_F(SiteTls, TheSitesConnectionIsAnsweredFromTheMirrorAndAMissIsFetchedOverTlsAndStored) {
  EXPECT_TRUE(SiteTlsActive());
  EXPECT_EQ(fLocal->Origin(), TLocalIdentity::TOrigin::Loaded);
  struct stat st {};
  ASSERT_EQ(stat(fFolder->Path(kLocalTlsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetSiteTrustForTests(fSiteAuthority.AuthorityFile());
  TScopedTimeZone zone("<+03>-3");
  const std::string inMirror = Bytes(70000, 'M'), missing = Bytes(3000, 'm');
  PutFile("images/a.gif", inMirror);
  fBackend.SetAnswer("/images/b.gif", HttpAnswer("200 OK", missing));
  fBackend.SetAnswer("/pub/filelist.php?name=images/b.gif",
                     HttpAnswer("200 OK", "list\nimages/b.gif\t2010.03.04 05-06-07\n"));
  fBackend.SetAnswer("/index.php?x=1",
                     HttpAnswer("200 OK", "game page", {"Strict-Transport-Security: max-age=600"}));

  TTCPBlockSocket& c = OpenSite();
  // From the mirror (large enough for the file path that would use sendfile), the site not
  // asked.
  c.SendString(Get("/images/a.gif"));
  std::string answer = ReadAnswer(c, kWaitMs);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_EQ(BodyOf(answer), inMirror);
  EXPECT_EQ(fBackend.RequestCount(), 0u);
  // A miss: fetched from the https site on the same connection, relayed and stored, and dated
  // by the one-file query, which goes to the https site too.
  c.SendString(Get("/images/b.gif"));
  answer = ReadAnswer(c, kWaitMs);
  EXPECT_EQ(BodyOf(answer), missing);
  // Anything else is relayed to the site over TLS.
  c.SendString(Get("/index.php?x=1"));
  answer = ReadAnswer(c, kWaitMs);
  EXPECT_EQ(BodyOf(answer), "game page");
  // The site's HSTS would forbid the browser the local certificate's exception.
  EXPECT_EQ(answer.find("Strict-Transport-Security"), std::string::npos) << answer;
  // The miss was stored before the worker took the next request; its date is asked beside.
  EXPECT_EQ(ReadWholeFile(Pub("images/b.gif")), missing);
  ASSERT_TRUE(SingleFileUpdater->WaitDateQueries(kWaitMs));
  std::vector<std::string> targets;
  for (const TRecordedRequest& r : fBackend.Requests()) {
    targets.push_back(r.Target);
    // The relay passes the browser's Host line on.
    if (r.Target == "/index.php?x=1") {
      EXPECT_EQ(r.Header("Host"), "127.0.0.1");
    }
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/images/b.gif", "/index.php?x=1",
                                               "/pub/filelist.php?name=images/b.gif"}));
  EXPECT_NEAR(GetFileDate(Pub("images/b.gif")), EncodeDateTime(2010, 3, 4, 5, 6, 7), kOneSecond);
  // The site's connection carries the site's requests alone.
  c.SendString(Get("http://other.example/images/a.gif"));
  answer = ReadAll(c, kWaitMs);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 400")) << answer.substr(0, 200);
  EXPECT_EQ(fBackend.RequestCount(), 3u);
}

TEST_F(SiteTls, BrowsersOnSeveralSecureConnectionsAtOnceEachGetTheirFiles) {
  SetSiteTrustForTests(fSiteAuthority.AuthorityFile());
  fBackend.SetHandler([](const TRecordedRequest& r) {
    TScriptedAnswer answer;
    answer.Bytes = r.Target.starts_with("/pub/filelist.php")
                       ? HttpAnswer("200 OK", "list\n")
                       : HttpAnswer("200 OK", "body of " + r.Target + std::string(20000, '.'));
    return answer;
  });
  constexpr int kBrowsers = 6, kFiles = 5;
  std::vector<std::thread> browsers;
  std::atomic<int> whole{0};
  for (int b = 0; b < kBrowsers; ++b) {
    TTCPBlockSocket& c = OpenSite();
    browsers.emplace_back([&c, &whole, b] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string target =
            "/images/m" + std::to_string(b) + "_" + std::to_string(f) + (f % 2 ? ".gif" : ".php");
        c.SendString(Get(target));
        if (BodyOf(ReadAnswer(c, kWaitMs)) == "body of " + target + std::string(20000, '.'))
          ++whole;
      }
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(whole.load(), kBrowsers * kFiles);
}

TEST_F(SiteTls, ABrowserThatRefusesTheCertificateLeavesTheNextOneServed) {
  // A browser engine first refuses the local certificate (it is no public authority's), then
  // takes it for the site by its exception and connects again.
  TSslContextPtr systemTrust(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_default_verify_paths(systemTrust.get());
  SSL_CTX_set_verify(systemTrust.get(), SSL_VERIFY_PEER, nullptr);
  for (int i = 0; i < 6; ++i) {
    std::string answer;
    TTCPBlockSocket& refusing = Connect(fSite.Port(), answer);
    EXPECT_FALSE(refusing.StartTlsClient(systemTrust.get(), "127.0.0.1", kWaitMs));
    refusing.CloseSocket();
  }
  PutFile("images/a.gif", "GIF89a-mirror");
  TTCPBlockSocket& c = OpenSite();
  c.SendString(Get("/images/a.gif"));
  EXPECT_EQ(BodyOf(ReadAnswer(c, kWaitMs)), "GIF89a-mirror");
}

TEST_F(SiteTls, ASiteWhoseCertificateDoesNotVerifyGetsTheProxysPageNamingTheCause) {
  // The system's trust store knows nothing of the test site's authority.
  for (const char* target : {"/index.php", "/images/c.gif"}) {
    SCOPED_TRACE(target);
    TTCPBlockSocket& c = OpenSite();
    c.SendString(Get(target));
    const std::string answer = ReadAll(c, kWaitMs);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 502\r\n")) << answer.substr(0, 200);
    EXPECT_NE(
        answer.find("certificate verify failed: self-signed certificate in certificate chain"),
        std::string::npos)
        << answer;
  }
  EXPECT_EQ(fBackend.RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(Pub("images/c.gif")));
}

TEST_F(SiteTls, BehindAnUpstreamProxyTheSitesRequestsGoInsideOurTlsThroughItsTunnel) {
  SetSiteTrustForTests(fSiteAuthority.AuthorityFile());
  TTunnellingProxy upstream;
  TTransportSettings settings;
  settings.UseProxy = true;
  settings.ProxyAddress = "127.0.0.1";
  settings.ProxyPort = upstream.Port();
  settings.UseProxyAuth = true;
  settings.ProxyUserName = "u";
  settings.ProxyPassword = "p";
  SetTransportSettings(settings);
  fBackend.SetAnswer("/index.php?x=1", HttpAnswer("200 OK", "game page"));
  fBackend.SetAnswer("/images/c.gif", HttpAnswer("200 OK", "GIF89a-site"));

  TTCPBlockSocket& c = OpenSite();
  c.SendString(Get("/index.php?x=1"));
  EXPECT_EQ(BodyOf(ReadAnswer(c, kWaitMs)), "game page");
  c.SendString(Get("/images/c.gif"));
  EXPECT_EQ(BodyOf(ReadAnswer(c, kWaitMs)), "GIF89a-site");
  // The miss is kept (its file lands once the answer has gone).
  for (int i = 0; i < 250 && !std::filesystem::exists(Pub("images/c.gif")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadWholeFile(Pub("images/c.gif")), "GIF89a-site");

  // The proxy was asked for tunnels to the site with the login (the one-file query's loader
  // tries without it first) and for its login scheme, and read no request of the site.
  const std::string site = "127.0.0.1:" + std::to_string(fSite.Port());
  int withLogin = 0;
  for (const std::string& head : upstream.Heads()) {
    if (head.starts_with("CONNECT ")) {
      EXPECT_TRUE(head.starts_with("CONNECT " + site + " HTTP/1.1\r\n")) << head;
      if (head.find("\r\nProxy-Authorization: Basic dTpw\r\n") != std::string::npos) ++withLogin;
    } else {
      EXPECT_TRUE(head.starts_with("HEAD http://" + site + "/ HTTP/1.1\r\n")) << head;
    }
  }
  EXPECT_GE(withLogin, 1);
  // Inside the TLS the site got its requests in origin form, and never the proxy's login.
  ASSERT_GE(fBackend.RequestCount(), 2u);
  for (const TRecordedRequest& r : fBackend.Requests()) {
    EXPECT_TRUE(r.Target.starts_with("/")) << r.Target;
    EXPECT_FALSE(r.HasHeader("Proxy-Authorization")) << r.Target;
  }
}

TEST_F(SiteTls, ACONNECTToAnyOtherHostIsTunnelledUntouched) {
  // Another port of the same host: the other site's own certificate comes through, which a
  // client trusting only that site's authority takes; the local one it would refuse.
  TLoopbackHttpServer otherBackend;
  otherBackend.SetAnswer("/", HttpAnswer("200 OK", "other site"));
  TTlsSite other(fSiteAuthority, otherBackend.Port());
  std::string answer;
  TTCPBlockSocket& c = Connect(other.Port(), answer);
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  TSslContextPtr otherTrust = fSiteAuthority.ClientContext();
  ASSERT_TRUE(c.StartTlsClient(otherTrust.get(), "127.0.0.1", kWaitMs)) << c.TlsFailure();
  c.SendString(Get("/"));
  EXPECT_EQ(BodyOf(ReadAnswer(c, kWaitMs)), "other site");

  // Every byte value passes both ways as it was sent.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  TRawUpstream raw({{all, false, 0}});
  TTCPBlockSocket& t = Connect(raw.Port(), answer);
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  t.SendString(all + "\r\n\r\n");
  ASSERT_TRUE(raw.WaitHeads(1));
  EXPECT_EQ(raw.Received(0), all + "\r\n\r\n");
  EXPECT_EQ(t.RecvBufferStr(all.size(), kWaitMs), all);
}

TEST_F(SiteTls, TheBrowserAcceptsTheProxysOwnCertificateForTheSiteAlone) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(fLocal->Leaf(), &der);
  const std::string own(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  TTestAuthority stranger;
  der = nullptr;
  const int otherLength = i2d_X509(stranger.Identity().Leaf(), &der);
  const std::string other(reinterpret_cast<char*>(der), static_cast<size_t>(otherLength));
  OPENSSL_free(der);
  const std::string port = std::to_string(fSite.Port());
  struct TCase {
    std::string url, leaf;
    bool accepted;
  } cases[] = {
      {"https://127.0.0.1:" + port + "/main.php", own, true},
      {"https://127.0.0.1:" + port + "/", own, true},
      {"https://127.0.0.1:" + port + "/main.php", other, false},
      {"https://127.0.0.1:" + port + "/main.php", "", false},
      {"https://127.0.0.1:1/main.php", own, false},
      {"https://localhost:" + port + "/main.php", own, false},
      {"http://127.0.0.1:" + port + "/main.php", own, false},
      {"https://other.example/", own, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AcceptsSiteCertificate(c.url, c.leaf), c.accepted);
  }
  // A proxy that no longer answers the site has no certificate to accept.
  StopLocalProxy();
  EXPECT_FALSE(AcceptsSiteCertificate(cases[0].url, own));
}

TEST_F(SiteTls, UnwantedTheSitesConnectionIsTunnelledAndNoKeyIsMade) {
  StopLocalProxy();
  SetSiteTlsWanted(false);
  std::filesystem::remove(fFolder->Path(kLocalTlsFileName));
  StartLocalProxy(0);
  ASSERT_EQ(LocalProxyService()->WaitListenState(5000), TProxyListenState::Listening);
  fPort = LocalProxyService()->BoundPort();
  EXPECT_FALSE(SiteTlsActive());
  std::string answer;
  TTCPBlockSocket& c = Connect(fSite.Port(), answer);
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  // The site's own certificate comes through the tunnel.
  TSslContextPtr siteTrust = fSiteAuthority.ClientContext();
  EXPECT_TRUE(c.StartTlsClient(siteTrust.get(), "127.0.0.1", kWaitMs)) << c.TlsFailure();
  EXPECT_FALSE(std::filesystem::exists(fFolder->Path(kLocalTlsFileName)));
}

TEST_F(SiteTls, ABrowserKeepingTheSitesConnectionOpenDoesNotHoldUpTheStop) {
  PutFile("images/a.gif", "GIF89a-mirror");
  TTCPBlockSocket& c = OpenSite();
  c.SendString(Get("/images/a.gif"));
  EXPECT_EQ(BodyOf(ReadAnswer(c, kWaitMs)), "GIF89a-mirror");
  // The browser keeps the connection; the proxy's time-out is 20 s.
  const auto start = std::chrono::steady_clock::now();
  StopLocalProxy();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_LT(took, kSiteTlsStopCheckMs + 2000);
  EXPECT_EQ(RunningProxyWorkers(), 0);
}

TEST_F(SiteTls, ABrowserThatNeverBeginsTheHandshakeIsLetGoAfterItsLimit) {
  std::string answer;
  TTCPBlockSocket& c = Connect(fSite.Port(), answer);
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.CanRead(kSiteTlsHandshakeMs * 3));
  EXPECT_EQ(ReadAll(c, 100), "");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_GE(waited, kSiteTlsHandshakeMs - 100);
  EXPECT_LT(waited, kSiteTlsHandshakeMs * 2);
}

TEST(SiteTlsRoute, OnlyTheSitesHttpsOriginIsAnsweredAndOnlyItsOwnRequestsGoInside) {
  TScopedEnv root("VELM_SITE_ROOT", "https://velmara.example:8443/");
  struct TConnectCase {
    std::string authority;
    TRoute route;
  } connects[] = {
      {"velmara.example:8443", TRoute::SiteTls},
      {"VELMARA.example:8443", TRoute::SiteTls},
      {"velmara.example:443", TRoute::Tunnel},
      {"other.example:8443", TRoute::Tunnel},
  };
  for (const TConnectCase& c : connects) {
    SCOPED_TRACE(c.authority);
    TExchange exchange;
    ASSERT_TRUE(ParseRequestHead({"CONNECT " + c.authority + " HTTP/1.1"}, {}, exchange.request));
    RouteRequest(exchange);
    EXPECT_EQ(exchange.route, c.route);
  }
  struct TLineCase {
    std::string line, absolute;  // "" for refused
  } lines[] = {
      {"GET /a/b.gif?x=1 HTTP/1.1", "GET https://velmara.example:8443/a/b.gif?x=1 HTTP/1.1"},
      {"HEAD https://velmara.example:8443/ HTTP/1.1",
       "HEAD https://velmara.example:8443/ HTTP/1.1"},
      {"GET https://velmara.example:9000/ HTTP/1.1", ""},
      {"GET http://velmara.example:8443/ HTTP/1.1", ""},
      {"GET https://other.example/ HTTP/1.1", ""},
      {"OPTIONS * HTTP/1.1", ""},
      {"CONNECT velmara.example:8443 HTTP/1.1", ""},
  };
  for (const TLineCase& c : lines) {
    SCOPED_TRACE(c.line);
    std::string absolute;
    EXPECT_EQ(SiteRequestLine(c.line, absolute), !c.absolute.empty());
    if (!c.absolute.empty()) {
      EXPECT_EQ(absolute, c.absolute);
    }
  }
  // With a plain site root every CONNECT is a tunnel.
  TScopedEnv plain("VELM_SITE_ROOT", "http://velmara.example:8443/");
  TExchange exchange;
  ASSERT_TRUE(ParseRequestHead({"CONNECT velmara.example:8443 HTTP/1.1"}, {}, exchange.request));
  RouteRequest(exchange);
  EXPECT_EQ(exchange.route, TRoute::Tunnel);
}
