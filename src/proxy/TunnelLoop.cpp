#include "proxy/TunnelLoop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"

namespace velm {
namespace {

constexpr uint32_t kClientSide = 0, kUpstreamSide = 1;

void MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A peer that is gone without a word (a machine switched off, a dropped network) is found by the
// system's keep-alive probes, since the tunnel itself never times out.
void KeepAliveProbes(int fd) {
  const int on = 1, idle = kTunnelKeepAliveIdleS, interval = kTunnelKeepAliveIntervalS,
            count = kTunnelKeepAliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

TTunnelLoop::TTunnelLoop() {
  fEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!Ok()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // tunnel ids start at 1
  ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &event);
  fThread = std::thread([this] { Run(); });
}

TTunnelLoop::~TTunnelLoop() {
  fStop = true;
  if (fWake >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fWake, &one, sizeof one);
  }
  if (fThread.joinable()) fThread.join();
  for (auto& [id, tunnel] : fTunnels) {
    for (TDirection* d : {&tunnel->Up, &tunnel->Down}) ClosePipe(d->Pipe);
    ::close(tunnel->Up.From);
    ::close(tunnel->Up.To);
  }
  {
    std::lock_guard<std::mutex> lock(fMutex);
    for (auto& tunnel : fAdopted) {
      for (TDirection* d : {&tunnel->Up, &tunnel->Down}) ClosePipe(d->Pipe);
      ::close(tunnel->Up.From);
      ::close(tunnel->Up.To);
    }
  }
  if (fEpoll >= 0) ::close(fEpoll);
  if (fWake >= 0) ::close(fWake);
}

bool TTunnelLoop::HasRoom(const std::string& address) const {
  std::lock_guard<std::mutex> lock(fMutex);
  const auto found = fPerAddress.find(address);
  const std::size_t ofAddress = found == fPerAddress.end() ? 0 : found->second;
  return fOpen < kMaxTunnels && ofAddress < kMaxTunnelsPerAddress;
}

std::size_t TTunnelLoop::Open() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fOpen;
}

bool TTunnelLoop::Adopt(int client, int upstream, std::string toUpstream, std::string toClient,
                        const std::string& address) {
  auto tunnel = std::make_unique<TTunnel>();
  tunnel->Address = address;
  tunnel->Up.From = tunnel->Down.To = client;
  tunnel->Up.To = tunnel->Down.From = upstream;
  tunnel->Up.Pending = std::move(toUpstream);
  tunnel->Down.Pending = std::move(toClient);
  bool ok = Ok() && !fStop && ::pipe2(tunnel->Up.Pipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
            ::pipe2(tunnel->Down.Pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (ok) {
    std::lock_guard<std::mutex> lock(fMutex);
    std::size_t& ofAddress = fPerAddress[address];
    ok = fOpen < kMaxTunnels && ofAddress < kMaxTunnelsPerAddress;
    if (ok) {
      ++fOpen;
      ++ofAddress;
    } else if (ofAddress == 0) {
      fPerAddress.erase(address);
    }
  }
  if (!ok) {
    for (TDirection* d : {&tunnel->Up, &tunnel->Down}) ClosePipe(d->Pipe);
    ::close(client);
    ::close(upstream);
    return false;
  }
  Hand(std::move(tunnel));
  return true;
}

bool TTunnelLoop::HasRoomForBody() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fBodies < kMaxCarriedBodies;
}

std::size_t TTunnelLoop::Bodies() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fBodies;
}

bool TTunnelLoop::AdoptBody(int client, int upstream, const int pipe[2], std::size_t inPipe,
                            int64_t left, int idleMs) {
  auto body = std::make_unique<TTunnel>();
  body->Body = true;
  body->IdleMs = idleMs;
  body->Up.From = body->Down.To = client;
  body->Up.To = body->Down.From = upstream;
  // The browser's side is never read: that direction has ended before it began.
  body->Up.Ended = body->Up.ShutDown = true;
  body->Down.Pipe[0] = pipe[0];
  body->Down.Pipe[1] = pipe[1];
  body->Down.InPipe = inPipe;
  body->Down.Left = left;
  body->Down.Ended = left == 0;
  bool ok = Ok() && !fStop;
  if (ok) {
    std::lock_guard<std::mutex> lock(fMutex);
    ok = fBodies < kMaxCarriedBodies;
    if (ok) ++fBodies;
  }
  if (!ok) {
    ClosePipe(body->Down.Pipe);
    ::close(client);
    ::close(upstream);
    return false;
  }
  Hand(std::move(body));
  return true;
}

void TTunnelLoop::Hand(std::unique_ptr<TTunnel> tunnel) {
  for (int fd : {tunnel->Up.From, tunnel->Up.To}) {
    MakeNonBlocking(fd);
    KeepAliveProbes(fd);
  }
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fAdopted.push_back(std::move(tunnel));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fWake, &one, sizeof one);
}

void TTunnelLoop::Run() {
  std::vector<epoll_event> events(kTunnelLoopEvents);
  int waitMs = -1;
  while (!fStop) {
    const int n = ::epoll_wait(fEpoll, events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == 0) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(fWake, &count, sizeof count);
        continue;
      }
      const auto found = fTunnels.find(key >> 1);
      if (found == fTunnels.end()) continue;  // ended by an earlier event of this round
      TTunnel& t = *found->second;
      // A browser that closes its connection, or fails, ends the body meant for it.
      const bool browserGone = t.Body && (key & 1) == kClientSide &&
                               (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (browserGone || !Pump(t))
        Close(found->first);
      else
        Rearm(t);
    }
    TakeAdopted();
    waitMs = ExpireBodies();
  }
}

int TTunnelLoop::ExpireBodies() {
  if (fBodiesHere == 0) return -1;
  const int64_t now = SteadyNowMs();
  if (now < fNextBodyCheckMs) return static_cast<int>(fNextBodyCheckMs - now);
  fNextBodyCheckMs = now + kBodyCheckMs;
  std::vector<uint64_t> idle;
  for (const auto& [id, t] : fTunnels)
    if (t->Body && now - t->LastMoveMs > t->IdleMs) idle.push_back(id);
  for (uint64_t id : idle) Close(id);
  return fBodiesHere == 0 ? -1 : kBodyCheckMs;
}

void TTunnelLoop::TakeAdopted() {
  std::vector<std::unique_ptr<TTunnel>> adopted;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    adopted.swap(fAdopted);
  }
  for (auto& tunnel : adopted) {
    tunnel->Id = fNextId++;
    const uint64_t id = tunnel->Id;
    for (uint32_t side : {kClientSide, kUpstreamSide}) {
      epoll_event event{};
      event.events = 0;
      event.data.u64 = (id << 1) | side;
      ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, side == kClientSide ? tunnel->Up.From : tunnel->Up.To,
                  &event);
    }
    TTunnel& t = *tunnel;
    t.LastMoveMs = SteadyNowMs();
    if (t.Body) ++fBodiesHere;
    fTunnels.emplace(id, std::move(tunnel));
    if (!Pump(t))
      Close(id);
    else
      Rearm(t);
  }
}

bool TTunnelLoop::PumpDirection(TDirection& d) {
  for (;;) {
    if (!d.Pending.empty()) {
      const ssize_t n =
          ::send(d.To, d.Pending.data(), d.Pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        d.Pending.erase(0, static_cast<std::size_t>(n));
        d.Moved = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
      return false;
    }
    if (d.InPipe > 0) {
      const ssize_t n =
          ::splice(d.Pipe[0], nullptr, d.To, nullptr, d.InPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.InPipe -= static_cast<std::size_t>(n);
        d.Moved = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
    if (d.Ended) {
      // Everything the sending side sent has gone: the other side learns it has ended.
      if (!d.ShutDown) ::shutdown(d.To, SHUT_WR);
      d.ShutDown = true;
      return true;
    }
    const int64_t room = d.Wide ? kWidePipeBytes : kRelayPieceSize;
    const int64_t piece = d.Left >= 0 ? std::min(d.Left, room) : room;
    const ssize_t n = ::splice(d.From, nullptr, d.Pipe[1], nullptr, static_cast<std::size_t>(piece),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == kRelayPieceSize && !d.Wide) Widen(d);
    if (n > 0) {
      d.InPipe += static_cast<std::size_t>(n);
      d.Moved = true;
      // A body taken whole: the site's side has ended for this answer.
      if (d.Left >= 0 && (d.Left -= n) == 0) d.Ended = true;
      continue;
    }
    if (n == 0) {
      d.Ended = true;
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) return true;
    return false;
  }
}

void TTunnelLoop::Widen(TDirection& d) {
  if (fWidePipes >= kMaxWidePipes) return;
  // The kernel may refuse (the user's pipe pages are spent); the pipe then stays as it is.
  if (::fcntl(d.Pipe[1], F_SETPIPE_SZ, kWidePipeBytes) < kWidePipeBytes) return;
  d.Wide = true;
  ++fWidePipes;
}

bool TTunnelLoop::Pump(TTunnel& t) {
  t.Up.Moved = t.Down.Moved = false;
  if (!PumpDirection(t.Up) || !PumpDirection(t.Down)) return false;
  if (t.Up.Moved || t.Down.Moved) t.LastMoveMs = SteadyNowMs();
  return !(t.Up.ShutDown && t.Down.ShutDown);
}

void TTunnelLoop::Rearm(TTunnel& t) {
  // A side is read while its direction's pipe is empty, and written to while the other
  // direction has bytes for it.
  auto wants = [](const TDirection& reading, const TDirection& writing) {
    uint32_t events = 0;
    if (!reading.Ended && reading.InPipe == 0 && reading.Pending.empty()) events |= EPOLLIN;
    if (writing.InPipe > 0 || !writing.Pending.empty()) events |= EPOLLOUT;
    return events;
  };
  // The browser a body is for is watched for closing its connection.
  const uint32_t client = wants(t.Up, t.Down) | (t.Body ? uint32_t{EPOLLRDHUP} : 0u);
  const uint32_t upstream = wants(t.Down, t.Up);
  // A set that does not change is not told again: a busy tunnel keeps its interest.
  epoll_event event{};
  if (client != t.ClientEvents) {
    event.events = t.ClientEvents = client;
    event.data.u64 = (t.Id << 1) | kClientSide;
    ::epoll_ctl(fEpoll, EPOLL_CTL_MOD, t.Up.From, &event);
  }
  if (upstream != t.UpstreamEvents) {
    event.events = t.UpstreamEvents = upstream;
    event.data.u64 = (t.Id << 1) | kUpstreamSide;
    ::epoll_ctl(fEpoll, EPOLL_CTL_MOD, t.Up.To, &event);
  }
}

void TTunnelLoop::Close(uint64_t id) {
  const auto found = fTunnels.find(id);
  if (found == fTunnels.end()) return;
  TTunnel& t = *found->second;
  for (int fd : {t.Up.From, t.Up.To}) {
    ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }
  ClosePipe(t.Up.Pipe);
  ClosePipe(t.Down.Pipe);
  fWidePipes -= static_cast<std::size_t>(t.Up.Wide) + static_cast<std::size_t>(t.Down.Wide);
  {
    std::lock_guard<std::mutex> lock(fMutex);
    if (t.Body) {
      --fBodies;
    } else {
      --fOpen;
      const auto address = fPerAddress.find(t.Address);
      if (address != fPerAddress.end() && --address->second == 0) fPerAddress.erase(address);
    }
  }
  if (t.Body) --fBodiesHere;
  fTunnels.erase(found);
}

}  // namespace velm
