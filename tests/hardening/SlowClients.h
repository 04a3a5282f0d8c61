// Connections that hold on to the proxy without asking anything of it: idle ones that never send
// a byte, and trickling ones that send a request head a byte at a time and never finish it. One
// thread keeps the given numbers open, opening a new one whenever the proxy closes one (after its
// time-out), until Stop().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

class TSlowClients {
 public:
  TSlowClients(int port, int idle, int trickling)
      : fPort(port), fIdle(static_cast<size_t>(idle)), fTrickling(static_cast<size_t>(trickling)) {
    fConnections.resize(fIdle + fTrickling);
    for (TConnection& c : fConnections) Open(c);
    fThread = std::thread([this] { Run(); });
  }
  ~TSlowClients() { Stop(); }
  TSlowClients(const TSlowClients&) = delete;
  TSlowClients& operator=(const TSlowClients&) = delete;

  // Closes them all.
  void Stop() {
    if (fStop.exchange(true)) return;
    fThread.join();
    for (TConnection& c : fConnections)
      if (c.Fd >= 0) ::close(c.Fd);
  }
  // Connections open right now, and how many the proxy has closed (and were opened again).
  int Open() const { return fOpen.load(); }
  int Reopened() const { return fReopened.load(); }
  int FailedConnects() const { return fFailedConnects.load(); }
  int64_t BytesTrickled() const { return fTrickled.load(); }

 private:
  struct TConnection {
    int Fd = -1;
    size_t Sent = 0;
  };

  // The head a trickling connection sends: a request line, then one header line without end.
  static char HeadByte(size_t i) {
    static const std::string kStart =
        "GET http://velmara.test/images/slow.gif HTTP/1.1\r\nX-Slow: ";
    return i < kStart.size() ? kStart[i] : 'z';
  }

  void Open(TConnection& c) {
    c.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(fPort));
    if (c.Fd < 0 || ::connect(c.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (c.Fd >= 0) ::close(c.Fd);
      c.Fd = -1;
      ++fFailedConnects;
      return;
    }
    c.Sent = 0;
    ++fOpen;
  }

  void Run() {
    std::vector<pollfd> polls;
    size_t next = 0;
    while (!fStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Sixteen trickling connections send their next byte each round: of two hundred, each
      // sends one about every quarter of a second.
      for (int n = 0; n < 16 && fTrickling > 0; ++n, ++next) {
        TConnection& c = fConnections[fIdle + next % fTrickling];
        if (c.Fd < 0) continue;
        const char byte = HeadByte(c.Sent);
        if (::send(c.Fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++c.Sent;
          ++fTrickled;
        }
      }
      // Whatever the proxy closed is opened again.
      polls.clear();
      for (const TConnection& c : fConnections) polls.push_back({c.Fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 0) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ::close(fConnections[i].Fd);
        fConnections[i].Fd = -1;
        --fOpen;
        ++fReopened;
        Open(fConnections[i]);
      }
    }
  }

  const int fPort;
  const size_t fIdle, fTrickling;  // the idle ones first, then the trickling ones
  std::vector<TConnection> fConnections;
  std::atomic<bool> fStop{false};
  std::atomic<int> fOpen{0}, fReopened{0}, fFailedConnects{0};
  std::atomic<int64_t> fTrickled{0};
  std::thread fThread;
};

}  // namespace velm::test
