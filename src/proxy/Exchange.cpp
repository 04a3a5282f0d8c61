#include "proxy/Exchange.h"

#include "common/AppSettings.h"
#include "platform/Encoding.h"

namespace velm {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address up to its path: "scheme://authority", or "" for a path alone.
std::string_view AddressStart(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t path = uri.find('/', scheme + 3);
  return uri.substr(0, path);
}

// A decoded path as an address shows it: bytes that are no text of their own (from 128, and
// blanks) percent-encoded, everything else as it is.
std::string Printable(const std::string& decoded) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 128 || byte == ' ' || byte == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HtmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ErrorAnswer(const std::string& body, int status) {
  return "HTTP/1.0 " + std::to_string(status) +
         "\r\nContent-type: text/html\r\nContent-length: " + std::to_string(body.size()) +
         "\r\nproxy-Connection: close\r\n\r\n" + body;
}

std::string RefusalAnswer(int status, const std::string& cause) {
  const std::string title = Ansi("Ошибка запроса");
  return ErrorAnswer(
      "<html>\r\n<head><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=windows-1251\"><title>" +
          title + "</title></head>\r\n<body>\r\n<H1>" + title + "</H1>\r\n<P>\r\n" +
          HtmlText(cause) + ".\r\n<P>\r\n<H2>" + Ansi("Ошибка ") + std::to_string(status) +
          "</H2>\r\n</body>\r\n</html>\r\n",
      status);
}

bool CanonicalMirrorPath(std::string_view path, std::string& decoded) {
  decoded.clear();
  if (path.empty() || path[0] != '/') return false;
  std::string segment;
  auto endSegment = [&] {
    if (segment.empty() || segment == "." || segment == "..") return false;
    decoded += '/';
    decoded += segment;
    segment.clear();
    return true;
  };
  for (std::size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      if (!endSegment()) return false;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      const int high = HexValue(path[i + 1]), low = HexValue(path[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
      // An encoded separator would make one segment of the site's two.
      if (c == '/') return false;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '\\' || c == '?' || c == '#') return false;
    segment += c;
  }
  return endSegment();
}

void RouteRequest(TExchange& exchange) {
  const TProxyRequest& r = exchange.request;
  exchange.localName.clear();
  if (r.refusal != 0) {
    exchange.route = TRoute::Refuse;
    return;
  }
  if (r.method == "CONNECT") {
    exchange.route = IsSiteOrigin("https", r.host, r.port) ? TRoute::SiteTls : TRoute::Tunnel;
    return;
  }
  exchange.route = TRoute::Relay;
  std::string decoded;
  const bool canonical = CanonicalMirrorPath(r.path, decoded);
  // The package rule looks at the decoded path; a path that is not plain is looked at as it came
  // (it is relayed whatever the rule says).
  std::string url = std::string(AddressStart(r.uri)) + (canonical ? Printable(decoded) : r.path);
  if (!r.para.empty()) url += "?" + r.para;
  std::string rootFolder;
  const bool package = AppSettings && AppSettings->GetFile(r.path, url, rootFolder);
  // Only a safe request without a body is answered from the mirror; anything else that names a
  // mirror file goes to the site as it came, and its answer is never stored.
  const bool safe = (r.method == "GET" || r.method == "HEAD") && !r.HasBody();
  if (!package || !safe || !canonical || !r.siteAddress || rootFolder.empty()) return;
  exchange.localName = rootFolder;
  if (exchange.localName.back() == '/') exchange.localName.pop_back();
  exchange.localName += decoded;
  exchange.route = TRoute::Mirror;
}

}  // namespace velm
