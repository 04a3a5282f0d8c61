#include "proxy/AnswerHead.h"

#include <algorithm>
#include <string_view>

#include "platform/Encoding.h"

namespace velm {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Obsolete forms of header lines rewritten as a browser reads them: a line continued on the
// next, indented line is joined with a blank (an indented line right after the status line
// belongs to nothing and is dropped); blanks between a header's name and its colon are removed.
void NormaliseHeaderLines(TTextList& head) {
  for (std::size_t i = 1; i < head.size();) {
    std::string& line = head[i];
    if (!line.empty() && IsBlank(line[0])) {
      if (i > 1) head[i - 1] += " " + std::string(TrimOws(line));
      head.erase(head.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0 && IsBlank(line[colon - 1])) {
      std::size_t nameEnd = colon;
      while (nameEnd > 0 && IsBlank(line[nameEnd - 1])) --nameEnd;
      line.erase(nameEnd, colon - nameEnd);
    }
    ++i;
  }
}

}  // namespace

void SplitStatusLine(const std::string& line, std::string& protocol, int& code) {
  const std::size_t space = line.find(' ');
  protocol = TrimBlanks(line.substr(0, space));
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  code = static_cast<int>(StrToInt64Def(rest.substr(0, rest.find(' ')), 0));
}

bool IsInterimStatus(int code) {
  return code >= 100 && code <= 199 && code != 101;
}

TAnswerRead ReadAnswerHeads(TTCPBlockSocket& upstream, TTCPBlockSocket& browser,
                            const TProxyWaits& waits, TAnswerBudget& budget, TTextList& head,
                            bool stopAtContinue) {
  for (;;) {
    // The site may think as long as a socket wait allows; from the head's first byte on, the
    // whole head has one budget.
    if (upstream.Unread().empty() && !upstream.ReadMore(waits.SocketMs)) return TAnswerRead::Failed;
    head.clear();
    switch (
        ReadHead(upstream, THeadKind::Answer, SteadyNowMs() + waits.HeadMs, budget.Head, head)) {
      case THeadRead::Whole:
        break;
      case THeadRead::Failed:
        return TAnswerRead::Failed;
      case THeadRead::Refused:
        return TAnswerRead::Refused;
    }
    std::string protocol;
    int code = 0;
    SplitStatusLine(head[0], protocol, code);
    if (!protocol.starts_with("HTTP/")) return TAnswerRead::Refused;
    ++budget.Heads;
    if (!IsInterimStatus(code)) return TAnswerRead::Final;
    if (--budget.Interims < 0) return TAnswerRead::Refused;
    // Passed on whole, as it came; the final answer follows on the same connection.
    TTextList interim = head;
    interim[0] = protocol + " " + AfterFirstSpace(head[0]);
    browser.SendString(HeadText(interim));
    if (browser.LastError() != 0) return TAnswerRead::Failed;
    if (code == 100 && stopAtContinue) return TAnswerRead::Continue;
  }
}

bool ParseContentLength(std::string_view value, int64_t& length) {
  bool any = false;
  int64_t first = -1;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view item = TrimOws(value.substr(0, comma));
    if (item.empty() || item.size() > 18 ||
        !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int64_t n = 0;
    for (char c : item) n = n * 10 + (c - '0');
    if (any && n != first) return false;
    first = n;
    any = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  length = first;
  return true;
}

TAnswerFraming FrameAnswer(TTextList& head, const std::string& method, int statusCode) {
  NormaliseHeaderLines(head);
  TAnswerFraming framing;
  bool haveLength = false, lengthValid = true, haveCoding = false;
  int64_t length = -1;
  std::string codings;
  for (std::size_t i = 1; i < head.size(); ++i) {
    const std::string& line = head[i];
    if (IsHeader(line, "Content-Length")) {
      int64_t value = -1;
      if (!ParseContentLength(HeaderValue(line), value) || (haveLength && value != length))
        lengthValid = false;
      haveLength = true;
      length = value;
    } else if (IsHeader(line, "Transfer-Encoding")) {
      haveCoding = true;
      codings += "," + UpperCase(HeaderValue(line));
    } else if (IsHeader(line, "Connection") && ListsToken(HeaderValue(line), "close")) {
      framing.ConnectionClose = true;
    }
  }
  if (haveCoding && haveLength) {
    // The chunks (or the end of the connection) frame the body; a length beside them would
    // frame it differently for a reader that trusts the length.
    RemoveHeader(head, "Content-Length");
    framing.LengthDropped = true;
  }
  if (method == "HEAD" || statusCode / 100 == 1 || statusCode == 204 || statusCode == 304) {
    framing.Body = TAnswerBody::None;
  } else if (haveCoding) {
    framing.Body =
        LastTransferCoding(codings) == "CHUNKED" ? TAnswerBody::Chunked : TAnswerBody::UntilClose;
  } else if (haveLength) {
    framing.Body = lengthValid ? TAnswerBody::Length : TAnswerBody::Unframed;
    framing.Length = lengthValid ? length : 0;
  } else {
    framing.Body = TAnswerBody::UntilClose;
  }
  return framing;
}

}  // namespace velm
