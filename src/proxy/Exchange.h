// One request and its answer as they pass through the proxy's stages: what the browser asked,
// which way the proxy takes it, the answer's head and framing, and how the relay ended. A worker
// makes one for each request of a connection; the stages take it explicitly.
//
//   head whole ──> ParseRequestHead ──> RouteRequest ──> Mirror: TMirrorAnswer (pub/, or a miss
//                                              │                 fetched whole and stored)
//                                              ├──────> Relay:  TUpstreamRelay
//                                              ├──────> Tunnel: TUpstreamRelay (CONNECT)
//                                              └──────> Refuse: the proxy's own page
#pragma once

#include <string>
#include <string_view>

#include "proxy/AnswerHead.h"
#include "proxy/ProxyRequest.h"

namespace velm {

enum class TRoute {
  // A GET or HEAD without a body for a plainly named file of a mirror package: from pub/.
  Mirror,
  // Everything else that names a site: passed on as it came; its answer is never stored.
  Relay,
  // CONNECT: a tunnel to the host and port it names.
  Tunnel,
  // CONNECT to the game site's https host and port: the proxy answers the secure connection
  // itself and serves the requests inside it as it serves plain ones.
  SiteTls,
  // A request the proxy cannot pass on (its body has no trustworthy end): the proxy's page, and
  // the connection ends before a byte of that body is read as a request.
  Refuse,
};

// How a relay ended.
enum class TRelayOutcome {
  // The site's answer went to the browser whole; the connection may serve another request.
  Relayed,
  // The proxy answered with its own page (no site, no answer, a refused login): the connection
  // ends, since a request body that was not relayed must never be read as a request.
  AnsweredByProxy,
  // The site could not be reached and nothing went to the browser: the mirror's copy stands in
  // (only when the caller asked for that).
  LeftToMirror,
  // A connection failed part-way (or a tunnel ended): the browser's connection ends.
  Broken,
};

struct TExchange {
  TProxyRequest request;
  TRoute route = TRoute::Relay;
  // For Mirror: the mirror's file (the root folder and the decoded path).
  std::string localName;

  // The answer: a local one, or the upstream's as relayed.
  TTextList answerHeaders;
  int statusCode = 0;
  std::string responseCommandProtocol;
  TAnswerFraming answerFraming;
  // The site answered before the request's body went (it did not wait for it): the browser may
  // still send that body, so neither connection serves another request.
  bool bodyHeldBack = false;
};

// The mirror's name of a request path: the path decoded, as long as it names one file plainly.
// False for a path whose decoding would move a boundary or leave the folder: a "%" that starts
// no two-digit escape, an encoded "/" or "\", a "?", "#" or "\" after decoding, a control byte,
// and an empty, "." or ".." segment (encoded or not).
bool CanonicalMirrorPath(std::string_view path, std::string& decoded);

// Text for an HTML page: the characters that would start markup are written as entities.
std::string HtmlText(const std::string& text);
// The proxy's own answer with an HTML body: an HTTP/1.0 head with the status alone, the body's
// length, and the connection closed after it.
std::string ErrorAnswer(const std::string& body, int status);
// The whole answer (head and page) the proxy sends for a request it will not pass on: status,
// and the cause (in the client's code page, shown escaped). The connection ends after it.
std::string RefusalAnswer(int status, const std::string& cause);

// Decides the way of a parsed request: the package rule of the settings (GetFile, which also
// sees the fight alert's addresses) for the decoded path, and the rules above. Fills
// exchange.route and, for Mirror, exchange.localName.
void RouteRequest(TExchange& exchange);

}  // namespace velm
