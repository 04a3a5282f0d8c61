// One browser request from its head's lines: the request line, the header lines (PROXY- headers
// kept apart), the keep-alive wish, the body length and If-Modified-Since, and the target sent
// upstream.
#include "proxy/ProxyRequest.h"

#include <string>

#include "common/AppSettings.h"
#include "net/URLCoding.h"
#include "platform/Encoding.h"
#include "proxy/AnswerHead.h"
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" escape at text[i], or -1 when there is none.
int EscapedByte(const std::string& text, size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The characters of a path that go upstream percent-encoded when they stand in it raw.
bool EncodedWhenRaw(unsigned char c) {
  return c < 32 || c >= 128 || c == ' ' || c == '*' || c == '+' || c == '<' || c == '>' ||
         c == '[' || c == ']';
}

// The game site names its files in its own code page: a path the browser sent in UTF-8 (percent-
// encoded or raw) goes upstream in Windows-1251 percent-encoding. Only the bytes from 128 are
// converted; every ASCII escape stays as the browser wrote it, so an encoded "?", "#" or "/"
// never becomes a real one. A path that is not UTF-8, or that the code page cannot hold, goes on
// as it came.
std::string SitePath(const std::string& path) {
  std::string text;  // the path with its non-ASCII escapes decoded
  for (size_t i = 0; i < path.size(); ++i) {
    const int byte = EscapedByte(path, i);
    if (byte >= 128) {
      text += static_cast<char>(byte);
      i += 2;
    } else {
      text += path[i];
    }
  }
  if (text.empty() || !IsValidUtf8(text)) return path;
  std::string ansi = Utf8ToCp1251(text);
  if (Cp1251ToUtf8(ansi) != text) return path;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < ansi.size(); ++i) {
    const auto c = static_cast<unsigned char>(ansi[i]);
    // A "%" that starts no escape is a character of the name.
    if (EncodedWhenRaw(c) || (c == '%' && EscapedByte(ansi, i) < 0)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A body with a Transfer-Encoding is framed by its chunks; a Content-Length beside them would
// frame it differently upstream, so it is taken out, and the connection ends after the answer
// (the request may have been made to be read two ways). A last coding other than chunked gives
// the body no end.
bool TakeChunkedBody(const std::string& codings, TProxyRequest& r) {
  if (LastTransferCoding(codings) != "CHUNKED") return false;
  r.chunked = true;
  r.contentLength = 0;
  if (RemoveHeader(r.headers, "Content-Length") > 0) r.keepAlive = false;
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
  // The request line's place, filled once the target is known: the header rules below look at
  // the lines after it.
  r.headers.emplace_back();
  std::string codings;
  bool close = false, haveLength = false, lengthValid = true;
  for (std::size_t i = 1; i <= headerLines; ++i) {
    const std::string& line = lines[i];
    if (UpperCase(line.substr(0, 6)) == "PROXY-")
      r.proxyHeaders.push_back(line);
    else
      r.headers.push_back(line);
    if (IsHeader(line, "Content-Length")) {
      int64_t length = -1;
      if (!ParseContentLength(HeaderValue(line), length) ||
          (haveLength && length != r.contentLength))
        lengthValid = false;
      haveLength = true;
      r.contentLength = length;
    } else if (IsHeader(line, "Connection") || IsHeader(line, "Proxy-Connection")) {
      close = close || ListsToken(HeaderValue(line), "close");
    } else if (IsHeader(line, "If-Modified-Since")) {
      r.ifModifiedSince = ParseHttpDate(std::string(HeaderValue(line)));
    } else if (IsHeader(line, "Transfer-Encoding")) {
      codings += "," + UpperCase(std::string(HeaderValue(line)));
    } else if (IsHeader(line, "Expect") && ListsToken(HeaderValue(line), "100-continue")) {
      r.expectContinue = true;
    }
  }
  // HTTP/1.1 keeps the connection unless the browser says close; an HTTP/1.0 browser's keep-
  // alive is not kept by a proxy (RFC 9112 section 9.3), and the answer says so.
  r.keepAlive = r.commandProtocol == "HTTP/1.1" && !close;
  if (!codings.empty()) {
    if (!TakeChunkedBody(codings, r)) r.refusal = 400;
  } else if (!lengthValid) {
    r.refusal = 400;
  }
  if (r.refusal != 0) {
    r.keepAlive = false;
    return false;
  }
  RemoveHopByHop(r.headers);
  r.headers.push_back(r.keepAlive ? "Connection: keep-alive" : "Connection: close");

  ParseURL(r.uri, r.prot, r.host, r.port, r.path, r.para);
  r.siteAddress = IsSiteOrigin(r.prot, r.host, r.port);
  if (r.siteAddress) r.path = SitePath(r.path);

  r.transport = transport;
  std::string target = r.path;
  if (!r.para.empty()) target += "?" + r.para;
  // An upstream proxy reads plain http requests in absolute form; an https request goes inside
  // the relay's own TLS through that proxy's tunnel, in origin form as to the site itself.
  if (transport.UseProxy && !SameText(r.prot, "https"))
    target = r.prot + "://" + r.host + ":" + r.port + target;
  r.headers[0] = r.method + " " + target + " " + r.commandProtocol;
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
