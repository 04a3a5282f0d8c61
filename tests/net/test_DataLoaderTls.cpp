// The HTTP loader against an https site on loopback (its own test authority): verification is
// always on, and a certificate that does not verify fails as an unreachable site does, with a
// cause that names what OpenSSL found.
#include <gtest/gtest.h>

#include <string>

#include "common/Debug.h"
#include "net/DataLoader.h"
#include "net/NetTrouble.h"
#include "net/Transport.h"
#include "net/UpstreamLogin.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestFolder.h"
#include "support/TlsSite.h"
#include "tls/TlsContexts.h"

namespace velm {
namespace {

class DataLoaderTls : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTransportSettings({});
    ResetUpstreamLogins();
    ResetNetTroubleLog();
    fDebug = std::make_unique<TDebug>(fFolder.Path("VelmC2.log"));
    Debug = fDebug.get();
    fBackend.SetAnswer("/list", test::HttpAnswer("200 OK", "file list"));
  }
  void TearDown() override {
    Debug = nullptr;
    SetSiteTrustForTests("");
  }

  test::TTestProgramFolder fFolder;
  std::unique_ptr<TDebug> fDebug;
  test::TTestAuthority fAuthority;
  test::TLoopbackHttpServer fBackend;
  test::TTlsSite fSite{fAuthority, fBackend.Port()};
};

TEST_F(DataLoaderTls, AVerifiedSiteAnswersAndOneThatDoesNotVerifyFailsNamingTheCause) {
  SetSiteTrustForTests(fAuthority.AuthorityFile());
  TDataLoader loader;
  std::string body;
  ASSERT_TRUE(loader.GetString(fSite.HttpsUrl("/list"), body, false));
  EXPECT_EQ(body, "file list");
  EXPECT_EQ(fBackend.RequestCount(), 1u);

  struct TCase {
    const char* what;
    std::string trust, url, cause;
  } cases[] = {
      {"an authority the store does not hold", "", fSite.HttpsUrl("/list"),
       "self-signed certificate in certificate chain"},
      {"a name the certificate does not carry", fAuthority.AuthorityFile(),
       "https://localhost:" + std::to_string(fSite.Port()) + "/list", "'localhost'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetSiteTrustForTests(c.trust);
    TDataLoader fresh;
    body = "untouched";
    EXPECT_FALSE(fresh.GetString(c.url, body, false));
    EXPECT_EQ(body, "untouched");
    EXPECT_EQ(fresh.LastTrouble().Kind, TNetFailure::SiteNotTrusted);
    EXPECT_NE(fresh.LastTrouble().Cause.find(c.cause), std::string::npos)
        << fresh.LastTrouble().Cause;
    EXPECT_NE(test::ReadWholeFile(fFolder.Path("VelmC2.log")).find(c.cause), std::string::npos);
  }
  // Nothing reached the site but the verified request.
  EXPECT_EQ(fBackend.RequestCount(), 1u);
}

}  // namespace
}  // namespace velm
