// A request head's lines straight into the routing decision: parse, then mirror, relay, tunnel
// or refuse. Whatever the head, a mirror answer is only ever for a safe request without a body,
// for the game site, and names a file inside the mirror folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/AppSettings.h"
#include "proxy/Exchange.h"
#include "proxy/ProxyRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ::setenv("VELM_SITE_ROOT", "http://site.example/", 1);
    velm::CreateAppSettings();
    return true;
  }();
  (void)ready;
  velm::TTextList lines(1);
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  velm::TExchange exchange;
  if (!velm::ParseRequestHead(lines, velm::TTransportSettings{}, exchange.request)) return 0;
  velm::RouteRequest(exchange);
  if (exchange.route != velm::TRoute::Mirror) return 0;
  const velm::TProxyRequest& r = exchange.request;
  if ((r.method != "GET" && r.method != "HEAD") || r.HasBody() || !r.siteAddress) std::abort();
  const std::string& name = exchange.localName;
  if (name.find("/../") != std::string::npos || name.find("/./") != std::string::npos ||
      name.find("//") != std::string::npos || name.find('?') != std::string::npos ||
      name.find('\\') != std::string::npos || name.ends_with("/..") || name.ends_with("/"))
    std::abort();
  return 0;
}
