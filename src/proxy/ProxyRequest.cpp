// One browser request from its head's lines: the request line, the header lines (PROXY- headers
// kept apart), the keep-alive wish, the body length and If-Modified-Since, and the target sent
// upstream.
#include "proxy/ProxyRequest.h"

#include <string>

#include "net/URLCoding.h"
#include "platform/Encoding.h"
#include "proxy/DateTimeStamp.h"
#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"

namespace velm {
namespace {

// The part before the first space; text keeps what follows it (nothing when there is no space).
std::string SplitAtSpace(std::string& text) {
  size_t p = text.find(' ');
  std::string head = text.substr(0, p);
  text = p == std::string::npos ? std::string() : text.substr(p + 1);
  return head;
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A path the browser sent in UTF-8 percent-encoding goes upstream in the client's code page.
std::string NormalisePath(const std::string& path) {
  std::string decoded = DecodeURL(path);
  if (decoded.empty() || !IsValidUtf8(decoded)) return path;
  std::string ansi = Utf8ToCp1251(decoded);
  // A character the code page cannot hold would turn into "?", which upstream reads as the start
  // of a query: such a path goes on as it came.
  if (Cp1251ToUtf8(ansi) != decoded) return path;
  return EncodeURL(ansi);
}

// A body with a Transfer-Encoding is framed by its chunks; a Content-Length beside them would
// frame it differently upstream, so it is taken out, and the connection ends after the answer
// (the request may have been made to be read two ways). A last coding other than chunked gives
// the body no end: no request.
bool TakeChunkedBody(const std::string& codings, TProxyRequest& r) {
  if (LastTransferCoding(codings) != "CHUNKED") return false;
  r.chunked = true;
  r.contentLength = 0;
  const size_t lengths = std::erase_if(r.headers, [](const std::string& h) {
    return UpperCase(h.substr(0, 15)) == "CONTENT-LENGTH:";
  });
  if (lengths > 0) r.keepAlive = false;
  return true;
}

// Length of the scheme at the start of url when "://" follows it, else npos.
size_t SchemeLength(const std::string& url) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !letter(url[0])) return std::string::npos;
  size_t i = 1;
  while (i < url.size() && (letter(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return url.compare(i, 3, "://") == 0 ? i : std::string::npos;
}

}  // namespace

bool ParseRequestHead(const TTextList& lines, const TTransportSettings& transport,
                      TProxyRequest& r) {
  r = TProxyRequest{};
  if (lines.empty()) return false;
  std::string rest = lines[0];
  r.method = TrimBlanks(SplitAtSpace(rest));
  r.uri = TrimBlanks(SplitAtSpace(rest));
  r.commandProtocol = TrimBlanks(SplitAtSpace(rest));
  if (r.method.empty() || r.uri.empty()) return false;
  // A request without a protocol has no header lines.
  const std::size_t headerLines = r.commandProtocol.empty() ? 0 : lines.size() - 1;
  if (!r.commandProtocol.empty() && !r.commandProtocol.starts_with("HTTP/")) return false;
  if (headerLines > kProxyMaxHeaderLines) return false;
  std::string codings;
  for (std::size_t i = 1; i <= headerLines; ++i) {
    const std::string& line = lines[i];
    const std::string upper = UpperCase(line);
    if (upper.starts_with("PROXY-"))
      r.proxyHeaders.push_back(line);
    else
      r.headers.push_back(line);
    if (upper.starts_with("CONTENT-LENGTH:"))
      r.contentLength = StrToInt64Def(AfterFirstSpace(line), 0);
    else if (upper.starts_with("PROXY-CONNECTION:") && upper.find("KEEP") != std::string::npos)
      r.keepAlive = true;
    else if (upper.starts_with("IF-MODIFIED-SINCE:"))
      r.ifModifiedSince = ParseHttpDate(AfterFirstSpace(line));
    else if (upper.starts_with("TRANSFER-ENCODING:"))
      codings += "," + upper.substr(18);
    else if (upper.starts_with("EXPECT:") && upper.find("100-CONTINUE") != std::string::npos)
      r.expectContinue = true;
  }
  if (!codings.empty() && !TakeChunkedBody(codings, r)) return false;
  r.headers.push_back(r.keepAlive ? "Connection: keep-alive" : "Connection: close");

  ParseURL(r.uri, r.prot, r.host, r.port, r.path, r.para);
  r.path = NormalisePath(r.path);

  r.transport = transport;
  std::string target = r.path;
  if (!r.para.empty()) target += "?" + r.para;
  if (transport.UseProxy) target = r.prot + "://" + r.host + ":" + r.port + target;
  r.headers.insert(r.headers.begin(), r.method + " " + target + " " + r.commandProtocol);
  return true;
}

void ParseURL(const std::string& url, std::string& prot, std::string& host, std::string& port,
              std::string& path, std::string& para) {
  prot = "http";
  std::string rest = url;
  const size_t scheme = SchemeLength(rest);
  if (scheme != std::string::npos) {
    prot = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);
  }
  port = SameText(prot, "https") ? "443" : "80";
  size_t slash = rest.find('/');
  size_t at = rest.find('@');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    rest = rest.substr(at + 1);  // user and password are not used
    slash = rest.find('/');
  }
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  size_t query = target.find('?');
  if (query != std::string::npos) {
    path = target.substr(0, query);
    para = target.substr(query + 1);
  } else {
    path = target;
    para.clear();
  }
}

}  // namespace velm
