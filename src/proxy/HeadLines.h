// The heads of HTTP messages as the proxy reads and writes them: one reader for every head a
// peer sends (requests, answers, interim answers, trailers, a tunnel's answer), so that each
// counts its lines and bytes by the same limits, and the small text rules of header values.
//
// The reader is a scanner over the bytes received so far that can be resumed as more come: the
// listener runs it over a waiting connection's bytes to know when a request head is whole, and a
// worker runs the same scanner over its socket's buffer, so both always agree where a head ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TCPBlockSocket.h"
#include "proxy/ProxyLimits.h"

namespace velm {

using TTextList = std::vector<std::string>;

enum class THeadKind {
  // A browser's request: blank lines before it are skipped; header lines follow only a request
  // line whose protocol is HTTP/. A line ends at CR LF, LF or a CR alone.
  Request,
  // An answer's head from upstream: a status line that is not empty, then header lines. A line
  // ends at CR LF or LF; a CR alone inside a line stands for a blank, so a site that echoes
  // input into a header cannot start a header line of its own.
  Answer,
  // Header lines only (a chunked body's trailer), by the line rules of Answer.
  Lines,
};

enum class THeadScan {
  Incomplete,    // more bytes are needed
  Whole,         // the head has ended
  LineTooLong,   // a line of more than kProxyMaxLineLength bytes
  TooManyLines,  // more header lines than the budget lets in
  TooLarge,      // more bytes than the budget lets in before the head ended
  NoStatusLine,  // an answer whose first line is empty
};

// What a head (or, for an answer, the interim answers before it too) may still take.
struct THeadBudget {
  std::size_t Lines = kProxyMaxHeaderLines;
  std::size_t Bytes = kProxyMaxHeadBytes;
};

class THeadScanner {
 public:
  THeadScanner(THeadKind kind, THeadBudget budget = {});

  // Looks at the head's bytes received so far, always from the head's start and more each time,
  // going on where the last call stopped. A verdict other than Incomplete stays.
  THeadScan Scan(std::string_view bytes);
  THeadScan Verdict() const { return fVerdict; }
  // Once Whole: the head's bytes with its blank line (and any blank lines skipped before it),
  // and its header lines (first line and blank line not counted).
  std::size_t Used() const { return fUsed; }
  std::size_t HeaderLines() const { return fHeaderLines; }
  // Once Whole: the head's lines, the first line included, the blank line not; bytes as given to
  // Scan.
  TTextList Lines(std::string_view bytes) const;

 private:
  void EndLine(std::string_view content, std::size_t next);

  THeadKind fKind;
  THeadBudget fBudget;
  THeadScan fVerdict = THeadScan::Incomplete;
  bool fFirstLine;       // the next line to end is the request or status line
  std::size_t fPos = 0;  // the next byte to look at
  std::size_t fLineStart = 0;
  std::size_t fHeadStart = 0;  // after the blank lines skipped before a request
  std::size_t fHeaderLines = 0;
  std::size_t fUsed = 0;
};

enum class THeadRead {
  Whole,    // the blank line that ends the head came
  Failed,   // the socket failed, or the head did not come whole by the deadline (LastError tells)
  Refused,  // the head broke a limit, or an answer had no status line
};

// The steady clock in milliseconds, the time base of the heads' deadlines.
int64_t SteadyNowMs();

// Reads one head from socket by deadlineMs (SteadyNowMs) and appends its lines to lines (first
// line included, blank line not); what it took is deducted from budget. Nothing is consumed from
// the socket unless the head is whole.
// scanned: a scanner that has already looked at the socket's unread bytes (the listener's, handed
// over with the connection), which goes on from there instead of scanning them again.
THeadRead ReadHead(TTCPBlockSocket& socket, THeadKind kind, int64_t deadlineMs, THeadBudget& budget,
                   TTextList& lines, THeadScanner* scanned = nullptr);

// The text of a header list as it goes on the wire: each line and CR LF, then one more CR LF.
std::string HeadText(const TTextList& lines);
// The third word of a request line ("HTTP/1.1"), empty when there is none.
std::string RequestProtocol(std::string_view requestLine);
// Text without blanks at either end.
std::string TrimBlanks(const std::string& s);
// A header line's value as the proxy reads it: the text after the line's first space.
std::string AfterFirstSpace(const std::string& line);
// Whether line is a header field of that name (letter case aside; blanks before the colon are
// the obsolete form, read as a browser reads them).
bool IsHeader(std::string_view line, std::string_view name);
// The field value of a header line: after its colon, without blanks at either end.
std::string_view HeaderValue(std::string_view line);
// Whether a comma-separated field value (Connection, Transfer-Encoding) lists token, letter
// case aside.
bool ListsToken(std::string_view value, std::string_view token);
// The first header line of that name in lines (the first line, a request or status line, is
// not looked at), or nullptr.
const std::string* FindHeader(const TTextList& lines, std::string_view name);
// Removes every header line of that name; how many there were.
std::size_t RemoveHeader(TTextList& lines, std::string_view name);
// Takes the hop-by-hop lines out of a head (RFC 9110 section 7.6.1): Connection, Keep-Alive,
// Proxy-Connection, TE, Trailer, Upgrade, and the lines Connection names, but the ones that
// frame the body or name the host, which the relay goes by. The first line is not looked at.
void RemoveHopByHop(TTextList& lines);
// The integer of text as the proxy reads header values: leading blanks allowed, then an optional
// sign and decimal digits to the end; anything else (or an overflow) gives def.
int64_t StrToInt64Def(const std::string& text, int64_t def);
// The last coding named by Transfer-Encoding values (comma-separated, as upper-cased by the
// caller), without blanks; empty when none is named.
std::string_view LastTransferCoding(std::string_view codings);

}  // namespace velm
