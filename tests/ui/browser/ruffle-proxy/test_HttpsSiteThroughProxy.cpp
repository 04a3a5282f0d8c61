// The https demo game behind the client's local proxy in the real engine: the proxy answers the
// site's secure connection with the installation's certificate, which the page takes for the
// site alone; a picture comes from the mirror (the site is never asked for it), the fight's
// request raises the fight alert, and a request to another https host with a certificate the
// engine does not trust is refused.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <string>

#include "RuffleTestEnv.h"
#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/FightAlert.h"
#include "net/Transport.h"
#include "platform/ProgramPath.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/LocalProxy.h"
#include "proxy/SiteTls.h"
#include "support/TestFolder.h"
#include "tls/TlsContexts.h"
#include "ui/browser/BrowserProfile.h"
#include "update/UpdatePackage.h"

namespace velm::test {
extern int LocalProxyPort;
}

using namespace velm;
using namespace velm::test;

namespace {

// A GIF of one pixel: the demo site's pictures are larger, so its natural width tells whose
// copy the page shows.
const std::string kOnePixelGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

struct TCountingSink : IFightAlertSink {
  std::atomic<int> starts{0}, resets{0};
  void StartFightAlert() override { ++starts; }
  void ResetFightAlert() override { ++resets; }
};

// The game page as the site itself sends it, asked over TLS trusting the site's authority.
std::string SitePage(const std::string& root, const std::string& authority) {
  const std::string hostPort = root.substr(8, root.size() - 9);
  TTCPBlockSocket s;
  s.Connect("127.0.0.1", hostPort.substr(hostPort.find(':') + 1));
  TSslContextPtr trust(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_load_verify_locations(trust.get(), authority.c_str(), nullptr);
  SSL_CTX_set_verify(trust.get(), SSL_VERIFY_PEER, nullptr);
  if (!s.StartTlsClient(trust.get(), "127.0.0.1", 10000)) return {};
  s.SendString("GET /main.php HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  std::string page;
  for (;;) {
    std::string piece = s.RecvPacket(10000);
    if (s.LastError() != 0) return page;
    page += piece;
  }
}

TEST(HttpsSiteThroughProxy, TheGamePageComesThroughTheProxysOwnTlsWithItsMirror) {
  TTestProgramFolder folder;
  TDemoSite demo(folder.Path("demo-site"), true);
  ASSERT_TRUE(demo.Root().starts_with("https://127.0.0.1:")) << demo.Root();
  // The proxy verifies the site against the demo's authority, as against a player's system
  // store that holds the real site's.
  SetSiteTrustForTests(demo.Authority());
  setenv("VELM_SITE_ROOT", demo.Root().c_str(), 1);
  Debug = new TDebug(ChangeFileExt(ExePath(), ".log"));
  CreateAppSettings();
  SetTransportSettings(TTransportSettings{});
  InitializeLocalProxy();
  SetSiteTlsWanted(true);
  StartLocalProxy(LocalProxyPort);
  ASSERT_EQ(LocalProxyService()->WaitListenState(5000), TProxyListenState::Listening);
  ASSERT_TRUE(SiteTlsActive());
  TCountingSink sink;
  SetFightAlertSink(&sink);
  FilesUpdated = true;

  // One picture of the page, in the mirror as a copy the site does not have.
  const std::string page = SitePage(demo.Root(), demo.Authority());
  const size_t at = page.find("<img src=\"images/");
  ASSERT_NE(at, std::string::npos) << page.substr(0, 300);
  const std::string picture = page.substr(at + 10, page.find('"', at + 10) - at - 10);
  WriteWholeFile(folder.Path("pub/" + picture), kOnePixelGif);

  {
    TShownBrowser browser;
    ASSERT_TRUE(browser.Load(demo.Root() + "main.php"));
    EXPECT_EQ(browser.Run("location.protocol").toString(), "https:");
    const QString widthOf = QString::fromStdString("document.querySelector('img[src=\"" + picture +
                                                   "\"]').naturalWidth");
    for (int i = 0; i < 100 && browser.Run(widthOf).toInt() == 0; ++i) QTest::qWait(100);
    EXPECT_EQ(browser.Run(widthOf).toInt(), 1);
    // The fight's movie request, as the emulator makes it.
    browser.Run("fetch('game.swf?fight=3').catch(function () {})");
    for (int i = 0; i < 50 && sink.starts.load() == 0; ++i) QTest::qWait(100);
    EXPECT_GE(sink.starts.load(), 1);
    // Another host is tunnelled: the demo's certificate neither names it nor comes from an
    // authority the engine trusts, and no exception is made for it.
    const std::string other =
        "https://localhost:" + demo.Root().substr(demo.Root().rfind(':') + 1) + "main.php";
    browser.Run(QString::fromStdString(
        "window.__other = 'pending'; fetch('" + other +
        "', {mode: 'no-cors'}).then(function () { window.__other = 'loaded'; },"
        " function () { window.__other = 'refused'; })"));
    for (int i = 0; i < 100 && browser.Run("window.__other").toString() == "pending"; ++i)
      QTest::qWait(100);
    EXPECT_EQ(browser.Run("window.__other").toString(), "refused");
  }
  const std::string requests = ReadWholeFile(folder.Path("demo-site/requests.log"));
  EXPECT_NE(requests.find("/main.php"), std::string::npos);
  EXPECT_EQ(requests.find(picture), std::string::npos) << "the site was asked for " << picture;

  SetFightAlertSink(nullptr);
  FilesUpdated = false;
  ReleaseBrowserProfile();
  StopLocalProxy();
  SetSiteTlsWanted(false);
  FinalizeLocalProxy();
  FreeAppSettings();
  SetSiteTrustForTests("");
  delete Debug;
  Debug = nullptr;
  unsetenv("VELM_SITE_ROOT");
}

}  // namespace
