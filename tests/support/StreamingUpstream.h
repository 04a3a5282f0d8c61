// A site for tests that answers every request head with a fixed head and then a body of as many
// bytes as asked, or without end, produced as fast as the peer takes them: for bodies far larger
// than a test wants to hold in memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/LoopbackListener.h"

namespace velm::test {

// Answers every request head with head, then body bytes as fast as they are taken: bodyBytes of
// them, or without end (-1) until the peer goes away; then it closes. The body repeats unit, or
// by default a pattern of letters.
class TStreamingUpstream : public TLoopbackPeer {
 public:
  TStreamingUpstream(std::string head, int64_t bodyBytes, std::string unit = {})
      : fHead(std::move(head)), fBodyBytes(bodyBytes), fUnit(std::move(unit)) {
    StartAccepting([this](int fd) { return [this, fd] { Serve(fd); }; });
  }
  ~TStreamingUpstream() { StopServing(); }
  // Body bytes sent so far, over all connections.
  int64_t Sent() const { return fSent.load(); }
  // The body byte at offset i.
  static char PatternByte(int64_t i) { return static_cast<char>('a' + i % 23); }

 private:
  void Serve(int fd) {
    std::string received;
    char buf[4096];
    while (!fStop && received.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    std::string piece(65536, '\0');
    for (size_t i = 0; i < piece.size(); ++i)
      piece[i] = fUnit.empty() ? PatternByte(static_cast<int64_t>(i)) : fUnit[i % fUnit.size()];
    const size_t period = fUnit.empty() ? 23 : fUnit.size();
    bool ok = SendAll(fd, fHead);
    // Each piece starts where the pattern stands at its offset.
    int64_t offset = 0;
    while (ok && !fStop && (fBodyBytes < 0 || offset < fBodyBytes)) {
      const int64_t left = fBodyBytes < 0 ? INT64_MAX : fBodyBytes - offset;
      const size_t start = static_cast<size_t>(offset % static_cast<int64_t>(period));
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, 65536 - period));
      ok = SendAll(fd, std::string_view(piece).substr(start, n));
      if (ok) {
        offset += static_cast<int64_t>(n);
        fSent += static_cast<int64_t>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  bool SendAll(int fd, std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size() && !fStop) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t s = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (s <= 0) return false;
      sent += static_cast<size_t>(s);
    }
    return sent == bytes.size();
  }

  std::string fHead;
  int64_t fBodyBytes;
  std::string fUnit;
  std::atomic<int64_t> fSent{0};
};

}  // namespace velm::test
