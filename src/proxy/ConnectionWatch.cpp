/*
 * Keeps browser connections that wait for a request head in one epoll set, together with the
 * listening socket and an eventfd that workers signal when they hand a kept-alive connection back.
 * Wait takes in the returned connections, waits for events, reads each readable socket into its
 * Received and runs that connection's own head scanner; a whole head moves the connection to
 * fReady, which Wait then hands to the caller. Each waiting connection has a deadline that Expire
 * enforces, and fHeld counts the bytes of unfinished heads so ShedLargest can close the biggest
 * ones. Only GiveBack runs on other threads; it meets the listener thread through fReturnMutex and
 * fReturned.
 */
#include "proxy/ConnectionWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Encoding.h"
#include "platform/MemoryTuning.h"
#include "proxy/Exchange.h"
#include "proxy/ProxyLimits.h"

namespace velm {

TConnectionWatch::TConnectionWatch(const TProxyWaits& waits)
    : fWaits(waits),
      fEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      fWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      fScratch(std::make_unique_for_overwrite<char[]>(kListenerReadSize)) {
  // Without an epoll set or eventfd nothing is registered, and Watch and Wait then do next to
  // nothing.
  if (!Ok()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fWake;
  ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &event);
}

TConnectionWatch::~TConnectionWatch() {
  Close();
  if (fEpoll >= 0) ::close(fEpoll);
  if (fWake >= 0) ::close(fWake);
}

void TConnectionWatch::GiveBack(TClientConnection&& connection) {
  {
    std::lock_guard<std::mutex> lock(fReturnMutex);
    if (fClosed) return;  // the record closes the connection
    fReturned.push_back(std::move(connection));
  }
  // One 8-byte write adds 1 to the eventfd counter, so several hand-backs before the listener
  // reads add up and are served by one read and one TakeReturned.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(fWake, &one, sizeof one);
}

void TConnectionWatch::Add(TClientConnection&& connection) {
  Watch(std::move(connection));
}

void TConnectionWatch::Watch(TClientConnection&& connection) {
  const int64_t now = SteadyNowMs();
  // Only a zero IdleSinceMs is set, so a time the giver set earlier stands.
  if (connection.IdleSinceMs == 0) connection.IdleSinceMs = now;
  if (!connection.Received.empty() && connection.HeadStartMs == 0) connection.HeadStartMs = now;
  TWaiting waiting{std::move(connection)};
  // Bytes left over from the previous request may already hold the next whole head; it then skips
  // epoll and goes to fReady, and Wait does not block while fReady has entries.
  const THeadScan verdict = waiting.Scanner.Scan(waiting.Connection.Received);
  if (verdict == THeadScan::Whole) {
    waiting.Connection.Scanned = waiting.Scanner;
    fReady.push_back(std::move(waiting.Connection));
    return;
  }
  if (verdict != THeadScan::Incomplete || !Ok()) return;  // closed with the record
  const int fd = waiting.Connection.Socket;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &event) != 0) return;
  const TClientConnection& c = waiting.Connection;
  // With a hypothetical HeadMs of 10000 and a head begun at 5000 the deadline is 15000; with no
  // bytes yet, the idle time-out counts from IdleSinceMs instead.
  waiting.DeadlineMs =
      c.HeadStartMs > 0 ? c.HeadStartMs + fWaits.HeadMs : c.IdleSinceMs + fWaits.KeepAliveIdleMs;
  fNextExpiry = std::min(fNextExpiry, waiting.DeadlineMs);
  fHeld += waiting.Connection.Received.size();
  fWaiting.insert_or_assign(fd, std::move(waiting));
  // Shedding may close this very connection when it is the largest.
  ShedLargest();
}

void TConnectionWatch::TakeReturned() {
  std::vector<TClientConnection> returned;
  {
    std::lock_guard<std::mutex> lock(fReturnMutex);
    returned.swap(fReturned);
  }
  for (TClientConnection& c : returned) Watch(std::move(c));
}

void TConnectionWatch::Forget(int fd) {
  ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
  const auto found = fWaiting.find(fd);
  if (found == fWaiting.end()) return;
  fHeld -= found->second.Connection.Received.size();
  fWaiting.erase(found);  // the record closes the connection
}

void TConnectionWatch::ReadFrom(int fd) {
  auto found = fWaiting.find(fd);
  if (found == fWaiting.end()) return;
  TWaiting& waiting = found->second;
  ssize_t n;
  do n = ::recv(fd, fScratch.get(), kListenerReadSize, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Forget(fd);  // closed by the browser, or failed
  TClientConnection& c = waiting.Connection;
  // The first byte moves the deadline from the idle time-out to the head time-out.
  if (c.HeadStartMs == 0) {
    // The head's one budget starts with its first byte.
    c.HeadStartMs = SteadyNowMs();
    waiting.DeadlineMs = c.HeadStartMs + fWaits.HeadMs;
    fNextExpiry = std::min(fNextExpiry, waiting.DeadlineMs);
  }
  c.Received.append(fScratch.get(), static_cast<size_t>(n));
  fHeld += static_cast<size_t>(n);
  if (fHeld > fPeakSinceTrim) fPeakSinceTrim = fHeld;
  // The scanner resumes where it stopped, so only the new bytes are looked at.
  const THeadScan verdict = waiting.Scanner.Scan(c.Received);
  if (verdict == THeadScan::Incomplete) return;
  if (verdict == THeadScan::Whole) {
    ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
    fHeld -= c.Received.size();
    c.Scanned = waiting.Scanner;
    fReady.push_back(std::move(c));
    fWaiting.erase(found);
    ShedLargest();
    return;
  }
  if (verdict == THeadScan::Incomplete) {
    ShedLargest();
    return;
  }
  // A head that broke a limit ends the connection with the proxy's page saying so; the page is
  // small enough for the socket's buffer, and a browser that does not take it loses it.
  const std::string refusal =
      RefusalAnswer(431, Ansi("Заголовок запроса больше, чем принимает прокси-сервер"));
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the listener, and MSG_DONTWAIT keeps
  // it from blocking.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  Forget(fd);
}

void TConnectionWatch::ShedLargest() {
  // The waiting heads together stay under their ceiling: the largest unfinished ones go first
  // (a browser's heads are a few KiB; only a peer that piles up header lines loses).
  while (fHeld > kMaxWaitingHeadBytesTogether && !fWaiting.empty()) {
    // Ties keep the first entry found.
    auto largest = fWaiting.begin();
    for (auto it = fWaiting.begin(); it != fWaiting.end(); ++it)
      if (it->second.Connection.Received.size() > largest->second.Connection.Received.size())
        largest = it;
    Forget(largest->first);
    ++fShed;
  }
}

void TConnectionWatch::GiveMemoryBack() {
  // After a burst of large heads, once they are gone, the freed memory goes back to the system.
  if (fHeld == 0 && fPeakSinceTrim >= kTrimAfterBytes) {
    ReturnFreedMemory();
    fPeakSinceTrim = 0;
  }
}

void TConnectionWatch::Expire(int64_t now) {
  if (now < fNextExpiry) return;
  // The earliest remaining deadline is found again while the expired entries are erased; erasing
  // closes their sockets with no page sent.
  fNextExpiry = INT64_MAX;
  for (auto it = fWaiting.begin(); it != fWaiting.end();) {
    if (it->second.DeadlineMs <= now) {
      ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, it->first, nullptr);
      fHeld -= it->second.Connection.Received.size();
      it = fWaiting.erase(it);
    } else {
      fNextExpiry = std::min(fNextExpiry, it->second.DeadlineMs);
      ++it;
    }
  }
}

void TConnectionWatch::Wait(int listenFd, int waitMs, bool& listenReady,
                            std::vector<TClientConnection>& ready) {
  listenReady = false;
  if (!Ok()) return;
  // The listening socket is registered on first use, and fListenFd changes only when registration
  // succeeds.
  if (listenFd != fListenFd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listenFd;
    if (::epoll_ctl(fEpoll, EPOLL_CTL_ADD, listenFd, &event) == 0) fListenFd = listenFd;
  }
  TakeReturned();
  int64_t now = SteadyNowMs();
  // The wait is cut to the next deadline, e.g. waitMs 1000 with a deadline 300 ms away waits 300
  // ms, or 0 once it has passed.
  int wait = fReady.empty() ? waitMs : 0;
  if (fNextExpiry != INT64_MAX)
    wait = static_cast<int>(std::clamp<int64_t>(fNextExpiry - now, 0, wait));
  epoll_event events[kListenerEvents];
  // A failed wait returns -1, so the loop is skipped.
  int n = ::epoll_wait(fEpoll, events, kListenerEvents, wait);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == fListenFd) {
      listenReady = true;
    } else if (fd == fWake) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(fWake, &count, sizeof count);
      TakeReturned();
    } else {
      ReadFrom(fd);
    }
  }
  // Connections whose head came whole in this round have already left fWaiting and cannot expire.
  Expire(SteadyNowMs());
  GiveMemoryBack();
  for (TClientConnection& c : fReady) ready.push_back(std::move(c));
  fReady.clear();
}

// Under the lock, so that a GiveBack after this point finds fClosed set and closes its connection
// itself.
void TConnectionWatch::Close() {
  {
    std::lock_guard<std::mutex> lock(fReturnMutex);
    fClosed = true;
    fReturned.clear();
  }
  for (const auto& [fd, waiting] : fWaiting)
    if (fEpoll >= 0) ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
  fWaiting.clear();
  fHeld = 0;
  fReady.clear();
}

}  // namespace velm
