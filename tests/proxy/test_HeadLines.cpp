// The one head reader: where a head ends by each kind's line rules, the limits it holds, the
// same verdict however the bytes arrive, and one deadline for the whole head on a socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"

using namespace velm;

namespace {

struct THeadCase {
  const char* name;
  THeadKind kind;
  std::string bytes;
  THeadScan verdict;
  TTextList lines;
  size_t used;
};

// A header line of exactly n bytes without its line end.
std::string LineOf(size_t n) {
  return "X: " + std::string(n - 3, 'v');
}

// A connected pair of stream sockets; the test writes to Theirs().
class TSocketPair {
 public:
  TSocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Ours.SetSocket(fds[0]);
    fTheirs = fds[1];
  }
  ~TSocketPair() { ::close(fTheirs); }
  void Send(const std::string& bytes) { ::send(fTheirs, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  TTCPBlockSocket Ours;

 private:
  int fTheirs = -1;
};

}  // namespace

TEST(HeadScanner, LineRulesOfEachKind) {
  const THeadScan W = THeadScan::Whole, I = THeadScan::Incomplete;
  const THeadCase cases[] = {
      {"request, CR LF",
       THeadKind::Request,
       "GET / HTTP/1.1\r\nA: 1\r\n\r\nbody",
       W,
       {"GET / HTTP/1.1", "A: 1"},
       24},
      {"request, LF alone and CR alone end lines",
       THeadKind::Request,
       "GET / HTTP/1.0\nA: a\rX: y\n\n",
       W,
       {"GET / HTTP/1.0", "A: a", "X: y"},
       26},
      {"blank lines before a request are skipped",
       THeadKind::Request,
       "\r\n\n\rGET / HTTP/1.1\r\n\r\n",
       W,
       {"GET / HTTP/1.1"},
       22},
      {"a request line without HTTP/ is the whole head",
       THeadKind::Request,
       "GET /x\r\nA: 1\r\n",
       W,
       {"GET /x"},
       8},
      {"a request line with another protocol too",
       THeadKind::Request,
       "GET / http/1.1\r\n",
       W,
       {"GET / http/1.1"},
       16},
      {"a CR as the last byte waits for the next",
       THeadKind::Request,
       "GET / HTTP/1.1\r\nA: 1\r\n\r",
       I,
       {},
       0},
      {"answer, LF alone ends a line",
       THeadKind::Answer,
       "HTTP/1.1 200 OK\nA: 1\n\n",
       W,
       {"HTTP/1.1 200 OK", "A: 1"},
       22},
      {"answer, a CR alone is a blank, never a new header line",
       THeadKind::Answer,
       "HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: b=1\r\n\r\n",
       W,
       {"HTTP/1.1 200 OK", "X-A: a Set-Cookie: b=1"},
       43},
      {"answer, a CR alone in the status line too",
       THeadKind::Answer,
       "HTTP/1.1 200 OK\rX: y\r\n\r\n",
       W,
       {"HTTP/1.1 200 OK X: y"},
       24},
      {"answer, an empty status line",
       THeadKind::Answer,
       "\r\nHTTP/1.1 200 OK\r\n\r\n",
       THeadScan::NoStatusLine,
       {},
       0},
      {"trailer lines", THeadKind::Lines, "X-T: 1\r\n\r\n", W, {"X-T: 1"}, 10},
      {"an empty trailer", THeadKind::Lines, "\r\nnext", W, {}, 2},
  };
  for (const THeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    THeadScanner whole(c.kind);
    EXPECT_EQ(whole.Scan(c.bytes), c.verdict);
    if (c.verdict == W) {
      EXPECT_EQ(whole.Lines(c.bytes), c.lines);
      EXPECT_EQ(whole.Used(), c.used);
    }
    // The same verdict when the bytes come one at a time, as from a trickling peer.
    THeadScanner trickled(c.kind);
    THeadScan verdict = I;
    for (size_t n = 1; n <= c.bytes.size() && verdict == I; ++n)
      verdict = trickled.Scan(std::string_view(c.bytes).substr(0, n));
    EXPECT_EQ(verdict, c.verdict);
    if (c.verdict == W) {
      EXPECT_EQ(trickled.Lines(c.bytes), c.lines);
    }
  }
}

TEST(HeadScanner, LinesBytesAndLineLengthHoldTheirLimits) {
  auto verdict = [](THeadKind kind, const std::string& bytes, THeadBudget budget = {}) {
    THeadScanner scanner(kind, budget);
    return scanner.Scan(bytes);
  };
  const std::string status = "HTTP/1.1 200 OK\r\n";
  std::string atLines = status, overLines = status;
  for (size_t i = 0; i < kProxyMaxHeaderLines; ++i) atLines += "A: 1\r\n";
  overLines = atLines + "A: 1\r\n";
  EXPECT_EQ(verdict(THeadKind::Answer, atLines + "\r\n"), THeadScan::Whole);
  EXPECT_EQ(verdict(THeadKind::Answer, overLines + "\r\n"), THeadScan::TooManyLines);

  EXPECT_EQ(verdict(THeadKind::Answer, status + LineOf(kProxyMaxLineLength) + "\r\n\r\n"),
            THeadScan::Whole);
  // A line one byte too long is refused at once, before its end has come.
  EXPECT_EQ(verdict(THeadKind::Answer, status + LineOf(kProxyMaxLineLength + 1)),
            THeadScan::LineTooLong);
  EXPECT_EQ(verdict(THeadKind::Request, LineOf(kProxyMaxLineLength + 1)), THeadScan::LineTooLong);

  // A head of exactly the byte limit, and one byte more.
  std::string big = status;
  while (big.size() + kProxyMaxLineLength + 4 < kProxyMaxHeadBytes)
    big += LineOf(kProxyMaxLineLength) + "\r\n";
  big += LineOf(kProxyMaxHeadBytes - big.size() - 4) + "\r\n";
  ASSERT_EQ(big.size() + 2, kProxyMaxHeadBytes);
  EXPECT_EQ(verdict(THeadKind::Answer, big + "\r\n"), THeadScan::Whole);
  EXPECT_EQ(verdict(THeadKind::Answer, "X" + big + "\r\n"), THeadScan::TooLarge);
  // Blank lines before a request count, so endless ones are refused too.
  EXPECT_EQ(verdict(THeadKind::Request, std::string(kProxyMaxHeadBytes + 1, '\n')),
            THeadScan::TooLarge);

  // What interim answers left of the budget is all the next head may take.
  EXPECT_EQ(verdict(THeadKind::Answer, status + "A: 1\r\nB: 2\r\n\r\n", {1, kProxyMaxHeadBytes}),
            THeadScan::TooManyLines);
  EXPECT_EQ(verdict(THeadKind::Answer, status + "\r\n", {0, status.size() + 1}),
            THeadScan::TooLarge);
}

TEST(ReadHead, TakesTheHeadAndLeavesWhatFollows) {
  TSocketPair pair;
  pair.Send("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody");
  THeadBudget budget;
  TTextList lines{"kept"};
  ASSERT_EQ(ReadHead(pair.Ours, THeadKind::Answer, SteadyNowMs() + 5000, budget, lines),
            THeadRead::Whole);
  EXPECT_EQ(lines, (TTextList{"kept", "HTTP/1.1 200 OK", "A: 1"}));
  EXPECT_EQ(pair.Ours.Unread(), "body");
  EXPECT_EQ(budget.Lines, kProxyMaxHeaderLines - 1);
  EXPECT_EQ(budget.Bytes, kProxyMaxHeadBytes - 25);
}

TEST(ReadHead, OneDeadlineForTheWholeHeadHoweverItsLinesTrickle) {
  TSocketPair pair;
  pair.Send("GET / HTTP/1.1\r\n");
  // A line every 20 ms, never the blank line: each line comes well within the time allowed,
  // so a reader that allowed the time per line would wait for ever.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; !stop; ++i) {
      pair.Send("X-" + std::to_string(i) + ": 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  THeadBudget budget;
  TTextList lines;
  const THeadRead read =
      ReadHead(pair.Ours, THeadKind::Request, SteadyNowMs() + 300, budget, lines);
  stop = true;
  trickle.join();
  EXPECT_EQ(read, THeadRead::Failed);
  EXPECT_EQ(pair.Ours.LastError(), kSockErrTimedOut);
  EXPECT_TRUE(lines.empty());
  // Nothing of the unfinished head was consumed.
  EXPECT_TRUE(pair.Ours.Unread().starts_with("GET / HTTP/1.1\r\nX-0: 1\r\n"));
}
