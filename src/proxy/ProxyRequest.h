// One browser request as the proxy reads it, and the pure step that fills it from the head's
// lines: testable without a socket or a thread, and fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/Transport.h"
#include "platform/DateTime.h"

namespace velm {

using TTextList = std::vector<std::string>;

struct TProxyRequest {
  std::string method, uri, commandProtocol;
  // The address split: scheme, host, port ("80" when none is given), path, query. path is the
  // path as it goes upstream: the browser's own bytes, but for the game site's own addresses,
  // whose non-ASCII names go in the site's code page.
  std::string prot, host, port, path, para;
  // The head that goes upstream: its first line (method, target, protocol), the browser's end-
  // to-end header lines, and the proxy's own Connection line. The hop-by-hop lines (Connection,
  // Keep-Alive, TE, Trailer, the lines Connection names, and every PROXY- line) stay here.
  TTextList headers;
  TTextList proxyHeaders;
  // The connection goes on after the answer: an HTTP/1.1 browser that did not say close.
  bool keepAlive = false;
  // The address is the game site's own (scheme, host and port).
  bool siteAddress = false;
  // Not 0: the head is not a request the proxy can pass on, and this is the status of the page
  // that says so (400: its body has no length that can be trusted).
  int refusal = 0;
  int64_t contentLength = 0;
  // The body comes in chunks (Transfer-Encoding: chunked); any Content-Length was taken out.
  bool chunked = false;
  // The browser waits for the site's 100 Continue before it sends the body.
  bool expectContinue = false;
  TDateTime ifModifiedSince = 0;
  // The connection settings as they were when the request was read.
  TTransportSettings transport;

  bool HasBody() const { return chunked || contentLength > 0; }
};

// Fills request from a head's lines: the request line first, then the header lines, no blank
// line. A request line without a protocol (an HTTP/0.9 request) takes no header lines. False for
// a head that is no request: an empty method or address, a protocol that is not HTTP/, more than
// kProxyMaxHeaderLines header lines; and, with refusal set to 400, a body whose end cannot be
// known (a Content-Length that is no number, lengths that disagree, a Transfer-Encoding whose
// last coding is not chunked), since its bytes would be read as the next request. The target
// sent upstream is the path and query, or the absolute address through an upstream proxy
// (transport). A chunked body's Content-Length lines do not go upstream, and a request that sent
// both does not keep its connection.
bool ParseRequestHead(const TTextList& lines, const TTransportSettings& transport,
                      TProxyRequest& request);

// 'prot://user:pass@host:port/path?para' split the way the proxy needs it. An address is
// absolute only when it starts with a scheme and "://"; anything else is a path on no host.
void ParseURL(const std::string& url, std::string& prot, std::string& host, std::string& port,
              std::string& path, std::string& para);

}  // namespace velm
