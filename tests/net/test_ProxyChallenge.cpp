// The upstream proxy's login schemes: which challenge is answered, and the Digest answer itself
// against the worked example of RFC 7616 section 3.9.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ProxyChallenge.h"

using namespace velm;

TEST(ProxyChallenge, TheBestSchemeTheClientSpeaksIsChosen) {
  struct {
    std::vector<std::string> values;
    TProxyScheme scheme;
    std::string algorithm, offered;
  } cases[] = {
      {{}, TProxyScheme::None, "MD5", ""},
      {{"Basic realm=\"squid\""}, TProxyScheme::Basic, "MD5", ""},
      {{"Basic realm=\"a\"", "Digest realm=\"a\", nonce=\"n\", qop=\"auth\""},
       TProxyScheme::Digest,
       "MD5",
       ""},
      {{"Digest realm=\"a\", nonce=\"n\", algorithm=MD5, qop=\"auth,auth-int\", "
        "Digest realm=\"a\", nonce=\"m\", algorithm=SHA-256, qop=\"auth\""},
       TProxyScheme::Digest,
       "SHA-256",
       ""},
      // Digest with only auth-int or an unknown algorithm cannot be answered here: Basic, if any.
      {{"Digest realm=\"a\", nonce=\"n\", qop=\"auth-int\"", "Basic realm=\"a\""},
       TProxyScheme::Basic,
       "MD5",
       ""},
      {{"Digest realm=\"a\", nonce=\"n\", algorithm=SHA-512-256"}, TProxyScheme::None, "MD5", ""},
      {{"NTLM", "Negotiate"}, TProxyScheme::Unsupported, "MD5", "NTLM, Negotiate"},
      {{"Negotiate YIIGhgYGKwYBBQUCoIIGejCCBnag=="}, TProxyScheme::Unsupported, "MD5", "Negotiate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? std::string("none") : c.values[0]);
    const TProxyChallenge chosen = ChooseProxyChallenge(c.values);
    EXPECT_EQ(chosen.Scheme, c.scheme);
    EXPECT_EQ(chosen.Algorithm, c.algorithm);
    EXPECT_EQ(chosen.Offered, c.offered);
  }
  const TProxyChallenge stale =
      ChooseProxyChallenge({"Digest realm=\"r\", nonce=\"x\\\"y\", stale=TRUE, opaque=\"o\""});
  EXPECT_EQ(stale.Nonce, "x\"y");
  EXPECT_EQ(stale.Opaque, "o");
  EXPECT_TRUE(stale.Stale);
}

TEST(ProxyChallenge, DigestAnswersTheWorkedExample) {
  const std::string challenge =
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=%s, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct {
    std::string algorithm, response;
  } cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::string value = challenge;
    value.replace(value.find("%s"), 2, c.algorithm);
    const TProxyChallenge chosen = ChooseProxyChallenge({value});
    const std::string answer =
        ProxyAuthorization(chosen, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, cnonce);
    EXPECT_NE(answer.find("response=\"" + c.response + "\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("nc=00000001"), std::string::npos);
    EXPECT_NE(answer.find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""),
              std::string::npos);
    EXPECT_EQ(answer.find("Circle"), std::string::npos) << "the password never goes";
  }
  TProxyChallenge basic;
  basic.Scheme = TProxyScheme::Basic;
  EXPECT_EQ(ProxyAuthorization(basic, "", "", "GET", "/", 1, ""), "Basic Og==");
  EXPECT_EQ(ProxyAuthorization(TProxyChallenge{}, "u", "p", "GET", "/", 1, ""), "");
}
