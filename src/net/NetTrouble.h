// What went wrong on the way to the site, told in the player's words: whether the upstream proxy
// refused the login, could not be reached or said nothing, or whether the site itself could not
// be reached or answered with an error. The loader and the local proxy's relay name the cause;
// the splash, velm-proxy's output and the debug log show it.
#pragma once

#include <functional>
#include <string>

namespace velm {

enum class TNetFailure {
  None,
  LoginRefused,             // the proxy answered 407 to the name and password we sent
  LoginRequired,            // the proxy answered 407 and we sent no name
  ProxyUnreachable,         // no connection to the proxy
  ProxySilent,              // the proxy took the request and said nothing in time
  ProxyBroken,              // the proxy closed the connection before the answer was through
  SiteUnreachable,          // no connection to the site
  SiteSilent,               // the site took the request and said nothing in time
  SiteBroken,               // the site closed the connection before the answer was through
  SiteUnreachableViaProxy,  // the proxy answered 502, 503 or 504: it could not reach the site
  SiteError,                // the site answered with a status of 400 or more
  SiteHeadRefused,          // the site's answer head broke the proxy's limits or was no HTTP
  LoginSchemeUnsupported,   // the proxy offers only login schemes the client does not speak
  SiteNotTrusted,           // the site's TLS certificate did not verify, or its TLS failed
};

struct TNetTrouble {
  TNetFailure Kind = TNetFailure::None;
  std::string Proxy;   // "host:port" of the upstream proxy, when one is used
  std::string Site;    // "host" or "host:port" of the site
  int Status = 0;      // the answer's status code, where one came
  std::string Scheme;  // for LoginSchemeUnsupported: the schemes the proxy offered
  std::string Cause;   // for SiteNotTrusted: why TLS with the site failed, as OpenSSL says it

  bool operator==(const TNetTrouble&) const = default;
  bool IsProxyCause() const;
  bool IsLogin() const {
    return Kind == TNetFailure::LoginRefused || Kind == TNetFailure::LoginRequired;
  }
  // The cause as client text (Windows-1251), one sentence without a closing full stop.
  std::string Text() const;
};

// "host" for port 80, otherwise "host:port".
std::string SiteLabel(const std::string& host, const std::string& port);
// The host and port of an http:// or https:// address, as SiteLabel writes them.
std::string SiteLabelOfUrl(const std::string& url);

// The cause goes to the debug log as a quiet error line; the same text again within a minute
// is left out, so a page of sixty failing pictures gives one line.
void LogNetTrouble(const TNetTrouble& trouble);
// The same for failures the local proxy met while relaying a browser's request; these also go
// to the handler that velm-proxy installs to print them.
void ReportRelayTrouble(const TNetTrouble& trouble);
void SetRelayTroubleHandler(std::function<void(const std::string& text)> handler);
// Forgets which lines were written lately (tests).
void ResetNetTroubleLog();

}  // namespace velm
