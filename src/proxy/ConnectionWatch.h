// The browser connections that wait for a request head: new ones and kept-alive ones between two
// requests. The listener watches them all in one epoll set beside its listening socket, reads
// what they send with the workers' own head scanner and takes a connection out once its request
// head is whole, so no worker waits for a browser that is idle or slow. A connection is closed
// here when its peer closes, when its head breaks a limit, when the head is not whole within the
// time-out from its first byte, or when it sends nothing for that long.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "proxy/ClientConnection.h"
#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"

namespace velm {

class TConnectionWatch {
 public:
  explicit TConnectionWatch(const TProxyWaits& waits);
  ~TConnectionWatch();
  TConnectionWatch(const TConnectionWatch&) = delete;
  TConnectionWatch& operator=(const TConnectionWatch&) = delete;

  // False when the system gave no epoll set or wake-up event.
  bool Ok() const { return fEpoll >= 0 && fWake >= 0; }
  // The port the listener is bound to (0 before), for the workers' loop check.
  void SetListenPort(int port) { fListenPort = port; }
  int ListenPort() const { return fListenPort.load(); }

  // From any thread (a worker): a kept-alive connection whose next head has not come whole yet.
  // After Close() it is closed at once instead.
  void GiveBack(TClientConnection&& connection);

  // The listener thread only. Add: a newly accepted connection.
  void Add(TClientConnection&& connection);
  // Waits up to waitMs for the listening socket or a waiting connection, reads what came and
  // appends to ready the connections whose request head is whole. listenReady: a connection
  // waits to be accepted.
  void Wait(int listenFd, int waitMs, bool& listenReady, std::vector<TClientConnection>& ready);
  // Closes every waiting connection; from now on GiveBack closes what it is given.
  void Close();
  // Connections being watched (the listener thread only).
  std::size_t Waiting() const { return fWaiting.size(); }
  // Bytes their unfinished heads hold together, and connections closed to keep that under
  // kMaxWaitingHeadBytesTogether (the listener thread only).
  std::size_t HeldBytes() const { return fHeld; }
  std::size_t Shed() const { return fShed; }

 private:
  struct TWaiting {
    TClientConnection Connection;
    THeadScanner Scanner{THeadKind::Request};
    int64_t DeadlineMs = 0;
  };

  void Watch(TClientConnection&& connection);
  void TakeReturned();
  void ReadFrom(int fd);
  void Forget(int fd);
  void Expire(int64_t now);
  void ShedLargest();
  void GiveMemoryBack();

  // Held bytes from which a burst is worth giving back to the system once it is over.
  static constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

  const TProxyWaits fWaits;
  int fEpoll = -1;
  int fWake = -1;  // eventfd: a worker gave a connection back
  int fListenFd = -1;
  std::unordered_map<int, TWaiting> fWaiting;
  std::vector<TClientConnection> fReady;  // whole heads found outside Wait's reading
  int64_t fNextExpiry = INT64_MAX;
  std::unique_ptr<char[]> fScratch;
  std::atomic<int> fListenPort{0};
  std::size_t fHeld = 0;
  std::size_t fShed = 0;
  std::size_t fPeakSinceTrim = 0;

  std::mutex fReturnMutex;
  std::vector<TClientConnection> fReturned;
  bool fClosed = false;
};

}  // namespace velm
