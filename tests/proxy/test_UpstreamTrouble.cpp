// Trouble on the way upstream as the browser and the player meet it: an upstream proxy that
// refuses the login, kept-alive connections closed while idle, and the causes told by name.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "net/NetTrouble.h"
#include "net/Transport.h"
#include "net/UpstreamLogin.h"
#include "platform/Encoding.h"

using namespace velm;
using namespace velm::test;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 4\r\n\r\ndeny";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpstreamTrouble : public TProxyFixture {
 protected:
  void SetUp() override {
    ResetUpstreamLogins();
    ResetNetTroubleLog();
    SetRelayTroubleHandler([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(fMutex);
      fTold.push_back(text);
    });
    StartProxy("http://velmara.test/", 1500);
  }
  void TearDown() override {
    TProxyFixture::TearDown();
    SetRelayTroubleHandler(nullptr);
    ResetUpstreamLogins();
  }
  void UseProxy(int port, bool auth, const std::string& password = "wrong") {
    SetTransportSettings({true, "127.0.0.1", port, auth, "player", password});
  }
  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTold;
  }
  std::string Get(const std::string& url) { return Exchange("GET " + url + " HTTP/1.1\r\n\r\n"); }

  std::mutex fMutex;
  std::vector<std::string> fTold;
};

}  // namespace

TEST_F(UpstreamTrouble, RefusedLoginGivesOurPageOnceAndHoldsBackEveryOtherRequest) {
  // The first 407 tells the scheme (Basic) before any password goes, the second answers the
  // request, the third the proxy's own check of the login.
  TRawUpstream proxy({{k407}, {k407}, {k407}});
  UseProxy(proxy.Port(), true);
  const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());

  // Sixteen browser connections at once, as for a page full of pictures; each thread has its
  // own socket (the fixture's list of clients is for one thread).
  std::vector<std::string> answers(16);
  std::vector<std::thread> browsers;
  for (size_t i = 0; i < answers.size(); ++i)
    browsers.emplace_back([&, i] {
      TTCPBlockSocket browser;
      browser.Connect("127.0.0.1", std::to_string(fPort));
      browser.SendString("GET http://velmara.test/images/" + std::to_string(i) +
                         ".gif HTTP/1.1\r\n\r\n");
      answers[i] = ReadAll(browser);
    });
  for (auto& b : browsers) b.join();
  const std::string refusal = Ansi("Прокси-сервер ") + proxyName +
                              Ansi(" отклонил имя пользователя или пароль (ответ 407)");
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 502\r\nContent-type: text/html\r\nContent-length: "))
        << answer;
    EXPECT_NE(answer.find("charset=windows-1251"), std::string::npos);
    EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
    EXPECT_EQ(answer.find("407 Proxy Authentication"), std::string::npos) << "never relayed";
  }
  // Only the first request reached the proxy (with its question and check); a tunnel is held
  // back as well.
  EXPECT_EQ(proxy.Heads(), 3);
  EXPECT_TRUE(proxy.Received(0).starts_with("HEAD http://velmara.test:80/ HTTP/1.1\r\n"));
  EXPECT_EQ(proxy.Received(0).find("Proxy-Authorization"), std::string::npos);
  EXPECT_TRUE(proxy.Received(2).starts_with("HEAD http://velmara.test:80/ HTTP/1.1\r\n"));
  EXPECT_NE(proxy.Received(2).find("Proxy-Authorization: Basic "), std::string::npos);
  std::string tunnel = Exchange("CONNECT velmara.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_NE(tunnel.find(refusal), std::string::npos) << tunnel;
  EXPECT_EQ(proxy.Connections(), 3);
  EXPECT_EQ(UpstreamLoginRejections(), 1);
  // Told once, not once per request.
  std::string told;
  for (const std::string& t : Told()) told += t + "\n";
  EXPECT_EQ(Count(told, Ansi(" отклонил имя пользователя или пароль")), 1u) << told;

  // Another password is tried at once.
  proxy.AddAnswer({k407});
  proxy.AddAnswer({kOk});
  UseProxy(proxy.Port(), true, "right");
  EXPECT_EQ(Get("http://velmara.test/a"), kOk);
  EXPECT_EQ(proxy.Heads(), 5);
  EXPECT_NE(proxy.AllReceived().find("Proxy-Authorization: Basic cGxheWVyOnJpZ2h0\r\n"),
            std::string::npos);
}

TEST_F(UpstreamTrouble, AnUpstream407IsNeverPassedOnEvenWithoutCredentialsOrProxy) {
  TRawUpstream proxy({{k407}, {k407}});
  UseProxy(proxy.Port(), false);
  std::string answer = Get("http://velmara.test/");
  EXPECT_NE(answer.find(Ansi(" требует имя пользователя и пароль (ответ 407)")), std::string::npos)
      << answer;
  EXPECT_NE(answer.find(Ansi("Ошибка 407")), std::string::npos);

  // A site that answers 407 itself would make the browser take us for a proxy that wants a login.
  TRawUpstream site({{k407}});
  SetTransportSettings({});
  answer = Get(site.Url("/"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 502\r\n")) << answer;
  EXPECT_NE(answer.find(Ansi(" ответил ошибкой 407")), std::string::npos) << answer;
}

TEST_F(UpstreamTrouble, KeptAliveConnectionClosedWhileIdleLosesNothingAndRepeatsNothing) {
  const std::string keep = "Proxy-Connection: keep-alive\r\n";
  const std::string post = "POST /chat HTTP/1.1\r\nContent-Length: 5\r\n" + keep + "\r\nhello";
  struct {
    const char* Name;
    std::vector<TRawAnswer> Answers;  // the first answers the first GET
    std::string Second;               // the second request on the same browser connection
    std::string Expected;             // what the browser gets for it
    int Heads;                        // request heads the site saw in all
  } cases[] = {
      // The site closed the idle connection before the second request: seen before sending.
      {"closed while idle, GET",
       {{kOk, true}, {kOk}},
       "GET /b HTTP/1.1\r\n" + keep + "\r\n",
       kOk,
       2},
      {"closed while idle, POST", {{kOk, true}, {kOk}}, post, kOk, 2},
      // The site closes as the request arrives: a GET goes once more on a new connection ...
      {"closed on arrival, GET",
       {{kOk}, {"", true}, {kOk}},
       "GET /b HTTP/1.1\r\n" + keep + "\r\n",
       kOk,
       3},
      // ... a POST never twice: the browser gets the proxy's page.
      {"closed on arrival, POST", {{kOk}, {"", true}, {kOk}}, post, "HTTP/1.0 502\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawUpstream site(c.Answers);
    const std::string base = "http://127.0.0.1:" + std::to_string(site.Port());
    TTCPBlockSocket& browser = Client();
    browser.SendString("GET " + base + "/a HTTP/1.1\r\n" + keep + "\r\n");
    ASSERT_EQ(ReadAnswer(browser), kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close has arrived
    std::string second = c.Second;
    second.replace(second.find(' ') + 1, 0, base);
    browser.SendString(second);
    EXPECT_TRUE(ReadAnswer(browser).starts_with(c.Expected));
    EXPECT_TRUE(site.WaitHeads(c.Heads, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(site.Heads(), c.Heads);
    EXPECT_LE(Count(site.AllReceived(), "hello"), 1u);
    browser.CloseSocket();
  }
}

TEST_F(UpstreamTrouble, CausesAreToldByName) {
  const int dead = UnusedPort();
  const std::string deadName = "127.0.0.1:" + std::to_string(dead);
  TRawUpstream silent;  // takes requests, answers none
  TRawUpstream gateway({{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\ngone"}});
  TRawUpstream failing({{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"}});
  const std::string silentName = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string gatewayName = "127.0.0.1:" + std::to_string(gateway.Port());
  struct {
    const char* Name;
    TTransportSettings Settings;
    std::string Url;
    std::string Told;
    bool DesignPage;  // the browser gets the 502 page of a failed connect
  } cases[] = {
      {"proxy down",
       {true, "127.0.0.1", dead, false, "", ""},
       "http://velmara.test/",
       Ansi("прокси-сервер ") + deadName + Ansi(" недоступен: соединение не установлено"),
       true},
      {"site down",
       {},
       "http://" + deadName + "/",
       Ansi("сайт ") + deadName + Ansi(" недоступен: соединение не установлено"),
       true},
      {"proxy silent",
       {true, "127.0.0.1", silent.Port(), false, "", ""},
       "http://velmara.test/",
       Ansi("прокси-сервер ") + silentName + Ansi(" не отвечает"),
       false},
      {"proxy cannot reach the site",
       {true, "127.0.0.1", gateway.Port(), false, "", ""},
       "http://velmara.test/",
       Ansi("сайт velmara.test недоступен: прокси-сервер ") + gatewayName +
           Ansi(" не смог с ним связаться (ответ 503)"),
       false},
      {"site error",
       {},
       failing.Url("/"),
       Ansi("сайт ") + "127.0.0.1:" + std::to_string(failing.Port()) + Ansi(" ответил ошибкой 500"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetTransportSettings(c.Settings);
    const size_t before = Told().size();
    std::string answer = Get(c.Url);
    EXPECT_EQ(answer.find("Unable to connect with: ") != std::string::npos, c.DesignPage) << answer;
    auto told = Told();
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back(), c.Told);
  }
}

TEST_F(UpstreamTrouble, TheLoginGoesInTheSchemeTheProxyOffersAndNeverInBasicToAnotherScheme) {
  // Digest: the proxy's question is answered without the password, then every request carries
  // a digest of it (the nonce count going up).
  const TRawAnswer digest{
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\", algorithm=SHA-256\r\n"
      "Proxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"};
  TRawUpstream proxy({digest, {kOk}, {kOk}});
  UseProxy(proxy.Port(), true, "secret");
  TTCPBlockSocket& browser = Client();
  for (int i = 0; i < 2; ++i) {
    browser.SendString("GET http://velmara.test/d" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadAnswer(browser), kOk);
  }
  const std::string sent = proxy.AllReceived();
  EXPECT_EQ(sent.find("Basic"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("secret"), std::string::npos);
  EXPECT_NE(sent.find("Proxy-Authorization: Digest username=\"player\", realm=\"r\", "
                      "nonce=\"abc\", uri=\"http://velmara.test:80/d0\", algorithm=SHA-256"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("nc=00000001"), std::string::npos);
  EXPECT_NE(sent.find("nc=00000002"), std::string::npos);

  // A proxy that takes only NTLM or Negotiate: no password goes, and the page names them.
  const TRawAnswer ntlm{
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
      "Proxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n"};
  TRawUpstream other({ntlm, {kOk}});
  UseProxy(other.Port(), true, "secret");
  const std::string page = Get("http://velmara.test/n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 502\r\n")) << page;
  EXPECT_NE(page.find("NTLM, Negotiate"), std::string::npos) << page;
  EXPECT_EQ(other.Heads(), 1);
  EXPECT_EQ(other.AllReceived().find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(UpstreamLoginRejections(), 0);
}
