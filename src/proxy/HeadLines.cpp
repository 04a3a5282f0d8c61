/*
 * Scans the head of a request or an answer one line at a time, across calls that each pass the
 * same bytes grown longer, and turns a whole head into its list of lines. Scan checks the byte
 * budget, the line length and the count of header lines as it goes. ReadHead drives a scanner over
 * a socket's unread bytes until the head is whole, then takes the lines, consumes the bytes and
 * charges the shared budget. The remaining functions work on header lines: case-insensitive name
 * matching, value trimming, comma lists, finding and removing headers while always skipping the
 * first line, dropping hop-by-hop headers, and strict decimal parsing.
 */
#include "proxy/HeadLines.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/Encoding.h"

namespace velm {

namespace {

// Where the line that holds bytes[pos] ends: 0 when bytes[pos] belongs to the line,
// kUndecided when only the next byte can tell (a CR as the last byte so far), else the index
// after the line end.
constexpr std::size_t kUndecided = SIZE_MAX;

// A request takes a bare CR as a line end; for other kinds a CR without LF stays inside the line,
// e.g. "a\rb" at pos 1 gives 2 for a request and 0 for an answer.
std::size_t LineEndAt(std::string_view bytes, std::size_t pos, THeadKind kind) {
  const char c = bytes[pos];
  if (c == '\n') return pos + 1;
  if (c != '\r') return 0;
  if (pos + 1 == bytes.size()) return kUndecided;
  if (bytes[pos + 1] == '\n') return pos + 2;
  return kind == THeadKind::Request ? pos + 1 : 0;
}

}  // namespace

THeadScanner::THeadScanner(THeadKind kind, THeadBudget budget)
    : fKind(kind), fBudget(budget), fFirstLine(kind != THeadKind::Lines) {}

THeadScan THeadScanner::Scan(std::string_view bytes) {
  while (fVerdict == THeadScan::Incomplete && fPos < bytes.size()) {
    // fPos counts from the buffer's start, so blank lines skipped before a request count against
    // the byte budget too.
    if (fPos >= fBudget.Bytes) {
      fVerdict = THeadScan::TooLarge;
      break;
    }
    const std::size_t next = LineEndAt(bytes, fPos, fKind);
    // A trailing CR waits, with fPos still on it, for a byte that tells.
    if (next == kUndecided) break;
    if (next == 0) {
      // Only the line's content counts, not its end; once the limit is passed the verdict ends the
      // loop.
      if (++fPos - fLineStart > kProxyMaxLineLength) fVerdict = THeadScan::LineTooLong;
      continue;
    }
    EndLine(bytes.substr(fLineStart, fPos - fLineStart), next);
  }
  return fVerdict;
}

void THeadScanner::EndLine(std::string_view content, std::size_t next) {
  fPos = fLineStart = next;
  // next lies after the line end, so a line whose end runs past the budget fails even though every
  // byte before it passed.
  if (next > fBudget.Bytes) {
    fVerdict = THeadScan::TooLarge;
  } else if (fFirstLine) {
    if (content.empty()) {
      // Blank lines before a request are skipped; an answer starts with its status line.
      if (fKind == THeadKind::Request)
        fHeadStart = next;
      else
        fVerdict = THeadScan::NoStatusLine;
      return;
    }
    fFirstLine = false;
    // A request without an HTTP/ protocol has no header lines.
    if (fKind == THeadKind::Request && !RequestProtocol(content).starts_with("HTTP/")) {
      fUsed = next;
      fVerdict = THeadScan::Whole;
    }
  } else if (content.empty()) {
    fUsed = next;
    fVerdict = THeadScan::Whole;
  } else if (++fHeaderLines > fBudget.Lines) {
    fVerdict = THeadScan::TooManyLines;
  }
}

// The lines are rebuilt from the same bytes Scan saw, from fHeadStart (after skipped blank lines)
// to fUsed; a CR kept inside a line becomes a space.
TTextList THeadScanner::Lines(std::string_view bytes) const {
  TTextList lines;
  if (fVerdict != THeadScan::Whole) return lines;
  std::string line;
  for (std::size_t pos = fHeadStart; pos < fUsed;) {
    const std::size_t next = LineEndAt(bytes, pos, fKind);
    if (next == 0) {
      line += bytes[pos] == '\r' ? ' ' : bytes[pos];
      ++pos;
      continue;
    }
    if (line.empty()) break;  // the blank line that ends the head
    lines.push_back(std::move(line));
    line.clear();
    if (next == kUndecided) break;
    pos = next;
  }
  return lines;
}

int64_t SteadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A scanner the listener already ran may be passed, and then reading resumes where it stopped. The
// budget is charged only for a whole head, by both header lines and bytes, so later heads share
// what is left.
THeadRead ReadHead(TTCPBlockSocket& socket, THeadKind kind, int64_t deadlineMs, THeadBudget& budget,
                   TTextList& lines, THeadScanner* scanned) {
  THeadScanner own(kind, budget);
  THeadScanner& scanner = scanned ? *scanned : own;
  for (;;) {
    const THeadScan verdict = scanner.Scan(socket.Unread());
    if (verdict == THeadScan::Whole) break;
    if (verdict != THeadScan::Incomplete) return THeadRead::Refused;
    // Capped at INT_MAX to fit ReadMore's int.
    const int64_t left = std::min<int64_t>(deadlineMs - SteadyNowMs(), INT_MAX);
    if (!socket.ReadMore(static_cast<int>(left))) return THeadRead::Failed;
  }
  for (std::string& line : scanner.Lines(socket.Unread())) lines.push_back(std::move(line));
  budget.Lines -= scanner.HeaderLines();
  budget.Bytes -= scanner.Used();
  // Consumed only after Lines has read the same unread bytes.
  socket.Consume(scanner.Used());
  return THeadRead::Whole;
}

// Skips two space-separated words and returns the third, trimmed: "GET / HTTP/1.1" gives
// "HTTP/1.1", while "GET  / HTTP/1.1" gives "/" because two spaces leave an empty word.
std::string RequestProtocol(std::string_view requestLine) {
  std::string_view rest = requestLine;
  for (int word = 0; word < 2; ++word) {
    const std::size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  return TrimBlanks(std::string(rest.substr(0, rest.find(' '))));
}

// An empty list gives the lone blank line "\r\n".
std::string HeadText(const TTextList& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

// Trims spaces only, unlike TrimOws, which also trims tabs.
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

namespace {

// Folds ASCII letters only; bytes from 128 must match exactly.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Blanks before the colon are ignored, so "Host :x" matches "Host"; blanks before the name are
// not, and a line without a colon never matches.
bool IsHeader(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view field = line.substr(0, colon);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  return SameLetters(field, name);
}

std::string_view HeaderValue(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : TrimOws(line.substr(colon + 1));
}

// Each comma-separated item is trimmed of spaces and tabs and compared without case, e.g. "close"
// is found in "keep-alive, Close".
bool ListsToken(std::string_view value, std::string_view token) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (SameLetters(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Starts at 1 to skip the request or status line; the pointer is only valid while lines is
// unchanged.
const std::string* FindHeader(const TTextList& lines, std::string_view name) {
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (IsHeader(lines[i], name)) return &lines[i];
  return nullptr;
}

// The empty check keeps begin() + 1 from passing end(); the other lines keep their order.
std::size_t RemoveHeader(TTextList& lines, std::string_view name) {
  if (lines.empty()) return 0;
  const auto kept = std::remove_if(lines.begin() + 1, lines.end(),
                                   [&](const std::string& h) { return IsHeader(h, name); });
  const auto removed = static_cast<std::size_t>(lines.end() - kept);
  lines.erase(kept, lines.end());
  return removed;
}

// The names listed on every Connection line are gathered before anything is removed, since the
// Connection lines go with the fixed list.
void RemoveHopByHop(TTextList& lines) {
  TTextList named;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!IsHeader(lines[i], "Connection")) continue;
    std::string_view value = HeaderValue(lines[i]);
    for (;;) {
      const std::size_t comma = value.find(',');
      const std::string token = TrimBlanks(std::string(value.substr(0, comma)));
      if (!token.empty()) named.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (const char* name :
       {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"})
    RemoveHeader(lines, name);
  // Content-Length, Transfer-Encoding and Host stay even when a Connection line names them.
  for (const std::string& name : named)
    if (!SameText(name, "Content-Length") && !SameText(name, "Transfer-Encoding") &&
        !SameText(name, "Host"))
      RemoveHeader(lines, name);
}

// Leading spaces, an optional sign, then digits to the very end; empty text, a sign alone, any
// other byte or trailing space give def.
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
    // Catches overflow before it happens, e.g. "9223372036854775808" gives def.
    if (value > (INT64_MAX - (c - '0')) / 10) return def;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Empty items are skipped from the right, so "gzip, chunked , " gives "chunked", and a value of
// commas and blanks only gives an empty view.
std::string_view LastTransferCoding(std::string_view codings) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!codings.empty()) {
    const std::size_t comma = codings.rfind(',');
    std::string_view last = codings.substr(comma == std::string_view::npos ? 0 : comma + 1);
    while (!last.empty() && blank(last.front())) last.remove_prefix(1);
    while (!last.empty() && blank(last.back())) last.remove_suffix(1);
    if (!last.empty()) return last;
    codings = codings.substr(0, comma == std::string_view::npos ? 0 : comma);
  }
  return {};
}

}  // namespace velm
