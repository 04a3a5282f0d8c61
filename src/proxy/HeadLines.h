// The heads of HTTP messages as the proxy reads and writes them: one reader for every head a
// peer sends (requests, answers, interim answers, trailers, a tunnel's answer), so that each
// counts its lines by the same limit, and the small text rules of header values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TCPBlockSocket.h"

namespace velm {

using TTextList = std::vector<std::string>;

enum class THeadRead {
  Whole,         // the blank line that ends the head came
  Failed,        // the socket failed or its wait ran out (LastError tells)
  TooManyLines,  // more than kProxyMaxHeaderLines lines before the blank line
};

// Reads a head's lines up to the blank line that ends it and appends them to lines (the blank
// line itself is not kept). A line longer than the socket's MaxLineLength fails the socket.
THeadRead ReadHeadLines(TTCPBlockSocket& socket, int timeoutMs, TTextList& lines);

// The text of a header list as it goes on the wire: each line and CR LF, then one more CR LF.
std::string HeadText(const TTextList& lines);
// Text without blanks at either end.
std::string TrimBlanks(const std::string& s);
// A header line's value as the proxy reads it: the text after the line's first space.
std::string AfterFirstSpace(const std::string& line);
// The integer of text as the proxy reads header values: leading blanks allowed, then an optional
// sign and decimal digits to the end; anything else (or an overflow) gives def.
int64_t StrToInt64Def(const std::string& text, int64_t def);
// Standard Base64 with "=" fill.
std::string EncodeBase64(std::string_view data);

}  // namespace velm
