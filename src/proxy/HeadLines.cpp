#include "proxy/HeadLines.h"

#include <cstdint>

#include "proxy/ProxyLimits.h"

namespace velm {

THeadRead ReadHeadLines(TTCPBlockSocket& socket, int timeoutMs, TTextList& lines) {
  for (std::size_t count = 0;; ++count) {
    std::string line = socket.RecvString(timeoutMs);
    if (socket.LastError() != 0) return THeadRead::Failed;
    if (line.empty()) return THeadRead::Whole;
    if (count >= kProxyMaxHeaderLines) return THeadRead::TooManyLines;
    lines.push_back(std::move(line));
  }
}

std::string HeadText(const TTextList& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string AfterFirstSpace(const std::string& line) {
  size_t p = line.find(' ');
  return p == std::string::npos ? std::string() : line.substr(p + 1);
}

int64_t StrToInt64Def(const std::string& text, int64_t def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return def;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return def;
    if (value > (INT64_MAX - (c - '0')) / 10) return def;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string EncodeBase64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace velm
