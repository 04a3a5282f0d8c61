// The upstream proxy's login schemes as the local proxy's relay speaks them: the challenges a
// proxy sends in Proxy-Authenticate (RFC 9110 section 11.7.1), Basic (RFC 7617) and Digest
// (RFC 7616, MD5 and SHA-256, with or without "-sess"). The password goes only in a scheme the
// proxy offered: Digest first, Basic only when the proxy asked for Basic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/UpstreamLogin.h"

namespace velm {

enum class TProxyScheme {
  None,         // the proxy asked for no login
  Basic,        // the name and password in Base64
  Digest,       // a digest of them, for one nonce
  Unsupported,  // only schemes the client does not speak (NTLM, Negotiate, ...)
};

struct TProxyChallenge {
  TProxyScheme Scheme = TProxyScheme::None;
  std::string Realm, Nonce, Opaque;
  // "MD5" or "SHA-256", with "-sess" when the proxy asked for it.
  std::string Algorithm = "MD5";
  bool QopAuth = false;  // the proxy offered qop "auth"
  bool Stale = false;    // the nonce of an earlier challenge ran out; the login itself was fine
  // For Unsupported: the schemes the proxy offered, as it named them.
  std::string Offered;
};

// The best challenge the client can answer among Proxy-Authenticate values (one header line's
// value each; a line may carry several challenges): Digest with SHA-256, then with MD5, then
// Basic. Unsupported when challenges came but none of those; None when none came.
TProxyChallenge ChooseProxyChallenge(const std::vector<std::string>& values);
// The same from an answer's header lines ("Name: value"; other lines are passed over).
TProxyChallenge ChallengeOfHeaderLines(const std::vector<std::string>& lines);

// The Proxy-Authorization value for one request (method and the request target as sent, the
// authority for CONNECT); nc counts the requests made with this nonce, from 1; cnonce is the
// client's own nonce. Empty for None and Unsupported.
std::string ProxyAuthorization(const TProxyChallenge& challenge, const std::string& user,
                               const std::string& password, const std::string& method,
                               const std::string& uri, uint32_t nc, const std::string& cnonce);

// Process-wide memory of what each upstream proxy login was asked for, so that every request
// after the first answers the challenge at once. Next gives the challenge and the nonce count
// for one more request; false when nothing is known for the login.
void RememberProxyChallenge(const TUpstreamLoginKey& key, const TProxyChallenge& challenge);
bool NextProxyChallenge(const TUpstreamLoginKey& key, TProxyChallenge& challenge, uint32_t& nc);
void ForgetProxyChallenges();
// Standard Base64 with "=" fill.
std::string EncodeBase64(std::string_view data);
// A client nonce: 16 random bytes in hexadecimal.
std::string NewClientNonce();

}  // namespace velm
