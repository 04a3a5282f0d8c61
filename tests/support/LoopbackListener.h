// Scripted peers of the tests on a free port of 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velm::test {

// The listening descriptor (close-on-exec, backlog 64); port receives its port.
inline int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A peer that listens on a free loopback port: one thread accepts, and each connection is
// served on a thread of its own. A derived peer starts accepting once its own members stand and
// stops in its destructor, before they go.
class TLoopbackPeer {
 public:
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  int Port() const { return fPort; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(fPort) + path;
  }

 protected:
  TLoopbackPeer() : fListen(ListenOnLoopback(fPort)) {}
  ~TLoopbackPeer() { StopServing(); }

  // accepted runs on the accepting thread for each new connection, in the order they came, and
  // returns the work for that connection's own thread.
  void StartAccepting(std::function<std::function<void()>(int fd)> accepted) {
    fAccept = std::thread([this, accepted = std::move(accepted)] {
      while (!fStop) {
        pollfd p{fListen, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(fListen, nullptr, nullptr);
        if (fd >= 0) fThreads.emplace_back(accepted(fd));
      }
    });
  }
  // Ends accepting and waits for every connection's thread (they watch fStop).
  void StopServing() {
    fStop = true;
    if (fAccept.joinable()) fAccept.join();
    for (auto& t : fThreads) t.join();
    fThreads.clear();
    if (fListen >= 0) ::close(fListen);
    fListen = -1;
  }

  std::atomic<bool> fStop{false};

 private:
  int fPort = 0;
  int fListen = -1;
  std::thread fAccept;
  std::vector<std::thread> fThreads;
};

}  // namespace velm::test
