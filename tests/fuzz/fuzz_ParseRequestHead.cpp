// A request head's lines straight into ParseRequestHead, without a socket: the first byte picks
// the connection settings (direct or through an upstream proxy), the rest is split at line feeds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/ProxyLimits.h"
#include "proxy/ProxyRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  velm::TTransportSettings transport;
  transport.UseProxy = data[0] & 1;
  transport.ProxyAddress = "proxy.test";
  transport.ProxyPort = 3128;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  velm::TTextList lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  velm::TProxyRequest request;
  if (!velm::ParseRequestHead(lines, transport, request)) return 0;
  // A request has a method and an address, its head starts with them and ends with the
  // connection line, and no more lines go on than the limit lets in.
  if (request.method.empty() || request.uri.empty()) std::abort();
  if (request.headers.front().rfind(request.method + " ", 0) != 0) std::abort();
  if (request.headers.back().rfind("Connection: ", 0) != 0) std::abort();
  if (request.headers.size() + request.proxyHeaders.size() > velm::kProxyMaxHeaderLines + 2)
    std::abort();
  if (request.path.empty() || request.path[0] != '/') std::abort();
  return 0;
}
