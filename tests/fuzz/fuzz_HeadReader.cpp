// Bytes a peer sends as a head, read by the one head reader: once by its scanner over the whole
// input and again in pieces (as the listener meets them), which must agree, and once from a
// socket with a deadline, as a worker reads. The first byte picks the kind of head, whether the
// peer stops after the input or stays silent (so the deadline has to end the read), and a budget
// left over from interim answers; the second sets the size of the pieces.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProxyFuzzAccess.h"
#include "proxy/HeadLines.h"

using namespace velm;

namespace {

constexpr int kSilentDeadlineMs = 2;

void CheckLines(const TTextList& lines, THeadKind kind, const THeadBudget& budget) {
  if (kind != THeadKind::Lines && lines.empty()) std::abort();
  const size_t headerLines = lines.empty() ? 0 : lines.size() - (kind == THeadKind::Lines ? 0 : 1);
  if (headerLines > budget.Lines) std::abort();
  for (const std::string& line : lines) {
    if (line.empty() || line.size() > kProxyMaxLineLength) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    // No line holds a CR: it ends a request's line, and is a blank in an answer's.
    if (line.find('\r') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t piece = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const THeadKind kind = mode % 3 == 0   ? THeadKind::Request
                         : mode % 3 == 1 ? THeadKind::Answer
                                         : THeadKind::Lines;
  THeadBudget budget;
  if (mode & 8) budget = {static_cast<size_t>(mode >> 4), static_cast<size_t>(size) / 2 + 1};

  THeadScanner whole(kind, budget);
  const THeadScan verdict = whole.Scan(bytes);
  THeadScanner pieces(kind, budget);
  THeadScan pieceVerdict = THeadScan::Incomplete;
  for (size_t n = piece; pieceVerdict == THeadScan::Incomplete; n += piece) {
    pieceVerdict = pieces.Scan(bytes.substr(0, std::min(n, bytes.size())));
    if (n >= bytes.size()) break;
  }
  if (pieceVerdict != verdict) std::abort();
  if (verdict == THeadScan::Whole) {
    if (whole.Used() != pieces.Used() || whole.Used() > bytes.size()) std::abort();
    const TTextList lines = whole.Lines(bytes);
    if (lines != pieces.Lines(bytes)) std::abort();
    CheckLines(lines, kind, budget);
  }

  // The same bytes from a socket, read by the deadline. A peer that stops after them never
  // makes the reader wait, so its verdict must be the scanner's; a silent one is cut off by the
  // deadline unless the head was whole (or broken) before.
  TSocketPair pair;
  const bool stops = mode & 4;
  if (stops)
    pair.Feed(bytes);
  else
    ::send(pair.ours, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  TTCPBlockSocket socket;
  socket.SetSocket(pair.Release());
  TTextList lines;
  THeadBudget left = budget;
  const int deadlineMs = stops ? 10000 : kSilentDeadlineMs;
  const auto start = std::chrono::steady_clock::now();
  const THeadRead read = ReadHead(socket, kind, SteadyNowMs() + deadlineMs, left, lines);
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) std::abort();
  const bool timedOut = read == THeadRead::Failed && socket.LastError() == kSockErrTimedOut;
  // A busy machine may let the short deadline pass before the bytes are read.
  if (!(timedOut && !stops)) {
    if ((read == THeadRead::Whole) != (verdict == THeadScan::Whole)) std::abort();
    if ((read == THeadRead::Refused) !=
        (verdict != THeadScan::Whole && verdict != THeadScan::Incomplete))
      std::abort();
  }
  if (read == THeadRead::Whole) {
    CheckLines(lines, kind, budget);
    if (socket.Unread().size() != bytes.size() - whole.Used()) std::abort();
    if (budget.Bytes - left.Bytes != whole.Used()) std::abort();
  } else {
    if (!lines.empty() || left.Bytes != budget.Bytes) std::abort();
    if (read == THeadRead::Failed && socket.LastError() == 0) std::abort();
  }
  return 0;
}
