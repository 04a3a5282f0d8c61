// The game site's secure connections, answered by the proxy itself: when the site root is
// https, a CONNECT to the site's host and port is not tunnelled blind but answered with TLS on
// the installation's own identity (tls/LocalIdentity), and the requests inside go through the
// same exchange as plain ones: package files from the mirror, misses fetched and stored, the
// fight alert, everything else relayed to the site over TLS verified against the system's trust.
// A CONNECT to any other host stays a blind tunnel.
#pragma once

#include <atomic>
#include <string>

#include "proxy/ProxyLimits.h"

namespace velm {

class TDebug;
class TTCPBlockSocket;
class TUpstreamRelay;
struct TExchange;

// Whether the proxy answers the site's secure connections itself, from its next start on. Off
// by default: only a program whose browsers take the installation's certificate turns it on
// (another browser would refuse the site); with it off the site's CONNECT is a blind tunnel.
void SetSiteTlsWanted(bool wanted);
// At the proxy's start: when wanted and the site root is https, the identity for the site's
// host is taken from the data folder (made there at the first start) and the proxy answers the
// site's secure connections; otherwise, or when it cannot be made (said once in log), they are
// tunnelled.
void StartSiteTls(TDebug* log);
void StopSiteTls();
// Whether the proxy answers the site's secure connections now.
bool SiteTlsActive();
// The local authority's certificate (PEM) while the proxy answers the site's secure
// connections, for a player to import into another browser: it can vouch for the site's host
// alone. "" otherwise.
std::string SiteTlsAuthorityPem();

// Serves a CONNECT routed SiteTls on the browser's connection: the tunnel's answer, the TLS
// handshake with the browser, then the requests inside until the browser or the site ends the
// connection. Without the identity the CONNECT is tunnelled as any other. Between two requests
// the connection ends once stopping is set (the proxy stops). Returns false: the browser's
// connection ends with the secure one.
bool ServeSiteTls(TTCPBlockSocket& browser, TUpstreamRelay& relay, TExchange& connect,
                  const TProxyWaits& waits, TDebug* log, const std::atomic<bool>& stopping);

// A request line inside the site's secure connection with its target made the absolute https
// address of the site ("GET /a HTTP/1.1" -> "GET https://host/a HTTP/1.1"). False for a target
// that names another origin, or no path ("*", a CONNECT's authority): such a request has no
// business inside the site's connection.
bool SiteRequestLine(const std::string& line, std::string& absolute);

}  // namespace velm
