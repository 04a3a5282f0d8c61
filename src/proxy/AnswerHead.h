// The heads that come back upstream for one request, and how the answer's body is framed.
//
// Interim answers (every 1xx but 101) go on to the browser as soon as each is whole; the final
// answer's head follows. They all share one budget of lines and bytes and their number is
// capped, so a site can neither grow a head without end nor keep a worker passing interim
// answers on. The framing follows HTTP/1.1's rules for a message's length: chunked wins over a
// Content-Length (which is then not passed on), an answer to HEAD and a 1xx, 204 or 304 answer
// have no body, a length that is no length cannot be framed at all, and an answer with neither
// runs until the site closes, whatever the method.
#pragma once

#include <cstdint>
#include <string>

#include "platform/TCPBlockSocket.h"
#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"

namespace velm {

struct TAnswerBudget {
  THeadBudget Head;
  int Interims = kMaxInterimAnswers;
  int Heads = 0;  // heads read whole so far
};

enum class TAnswerRead {
  Final,     // head holds the final answer's head
  Continue,  // a 100 Continue was passed on to the browser (only when asked to stop there)
  Failed,    // upstream failed or went silent (its LastError tells), or the browser went away
  Refused,   // a head broke a limit, had no status line or no HTTP/ protocol; too many interims
};

// Reads answer heads from upstream until the final one (or, with stopAtContinue, a 100), each
// within the socket wait for its first byte and, from that byte, the head budget for the whole.
TAnswerRead ReadAnswerHeads(TTCPBlockSocket& upstream, TTCPBlockSocket& browser,
                            const TProxyWaits& waits, TAnswerBudget& budget, TTextList& head,
                            bool stopAtContinue);

// The protocol and status code of a status line: the text before the first space, trimmed, and
// the integer of the text after it up to the next space (0 when it is not a number).
void SplitStatusLine(const std::string& line, std::string& protocol, int& code);
// Every 1xx but 101, which switches the connection to another protocol and so ends the exchange.
bool IsInterimStatus(int code);

enum class TAnswerBody { None, Length, Chunked, UntilClose, Unframed };

struct TAnswerFraming {
  TAnswerBody Body = TAnswerBody::UntilClose;
  int64_t Length = 0;  // for Length
  // Content-Length lines came beside a Transfer-Encoding: they were taken out of the head, and
  // the upstream connection is not used again.
  bool LengthDropped = false;
  bool ConnectionClose = false;  // a Connection line asked for close
};

// Decides how the body of a final answer to method with statusCode is framed. Lines of the head
// that are obsolete forms (a header continued on an indented line, blanks before a header's
// colon) are rewritten as the browser would read them, and Content-Length lines beside a
// Transfer-Encoding are taken out, so the browser frames the body exactly as the relay does.
TAnswerFraming FrameAnswer(TTextList& head, const std::string& method, int statusCode);

// A Content-Length value: decimal digits, or a list of equal ones, between optional blanks.
bool ParseContentLength(std::string_view value, int64_t& length);

}  // namespace velm
