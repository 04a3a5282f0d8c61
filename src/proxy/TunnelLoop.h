// The CONNECT tunnels and the long bodies of relayed answers, carried by one thread of their own
// so that no worker waits on them. A WebSocket or a secure page keeps its tunnel as long as both
// ends keep theirs, without an idle time-out (TCP keep-alive finds a peer that is gone). A body
// is a tunnel one way with an end: what is left of it goes from the site to the browser, and
// both connections close after it (or when either side makes no progress for the socket wait,
// or the browser closes). Bytes move socket to pipe to socket (splice) and never enter the
// process. A half-closed side of a tunnel is passed on as such; the tunnel ends when both
// directions have ended, or on an error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm {

class TTunnelLoop {
 public:
  TTunnelLoop();
  // Ends every tunnel and the thread.
  ~TTunnelLoop();
  TTunnelLoop(const TTunnelLoop&) = delete;
  TTunnelLoop& operator=(const TTunnelLoop&) = delete;

  // False when the system gave no epoll set or wake-up event.
  bool Ok() const { return fEpoll >= 0 && fWake >= 0; }

  // Whether one more tunnel for a browser at this address (its IPv4 or IPv6 text) fits under the
  // ceilings (kMaxTunnels, kMaxTunnelsPerAddress).
  bool HasRoom(const std::string& address) const;
  // Takes over both sockets of an established tunnel; toUpstream: what the browser sent after
  // its CONNECT head, toClient: what the far end sent after the tunnel's answer (through an
  // upstream proxy); each goes first its way. False (both sockets closed) when the ceilings are
  // reached meanwhile or the loop is gone.
  bool Adopt(int client, int upstream, std::string toUpstream, std::string toClient,
             const std::string& address);

  // Tunnels open now.
  std::size_t Open() const;

  // Whether one more body fits under kMaxCarriedBodies.
  bool HasRoomForBody() const;
  // Takes over the rest of an answer's body: client and upstream are the browser's and the
  // site's connections, pipe a pipe holding inPipe bytes of the body already taken from the site
  // (its ends are the loop's now), left the bytes still to come from the site (-1: until the site
  // closes). idleMs: how long either side may make no progress. False (everything closed) when
  // the ceiling is reached meanwhile or the loop is gone.
  bool AdoptBody(int client, int upstream, const int pipe[2], std::size_t inPipe, int64_t left,
                 int idleMs);
  // Bodies being carried now.
  std::size_t Bodies() const;
  // Pipes widened for fast transfers now (at most kMaxWidePipes).
  std::size_t WidePipes() const { return fWidePipes; }

 private:
  // One direction of a tunnel: from one socket, through a pipe, to the other.
  struct TDirection {
    int From = -1, To = -1;
    int Pipe[2] = {-1, -1};
    std::size_t InPipe = 0;
    int64_t Left = -1;    // bytes still to take from the sending side; -1: until it closes
    std::string Pending;  // bytes to send before the pipe's (the browser's early bytes)
    bool Ended = false;   // the sending side closed (its end passed on once drained)
    bool ShutDown = false;
    bool Moved = false;  // bytes moved in the current pump
    bool Wide = false;   // its pipe holds kWidePipeBytes
  };
  struct TTunnel {
    uint64_t Id = 0;
    std::string Address;
    TDirection Up, Down;  // browser to site, site to browser
    // A body: only Down moves; it ends when the site has sent it all or makes no progress for
    // IdleMs, or the browser closes.
    bool Body = false;
    int IdleMs = 0;
    int64_t LastMoveMs = 0;
    // The readiness each side is watched for now.
    uint32_t ClientEvents = 0, UpstreamEvents = 0;
  };

  void Run();
  void TakeAdopted();
  // Hands an adopted tunnel or body to the loop thread.
  void Hand(std::unique_ptr<TTunnel> tunnel);
  // Ends the bodies that made no progress for their wait; the wait until the next check.
  int ExpireBodies();
  // Moves what can move both ways; false when the tunnel has ended.
  bool Pump(TTunnel& tunnel);
  bool PumpDirection(TDirection& d);
  // Gives a direction that moves fast a wide pipe, while fewer than kMaxWidePipes are.
  void Widen(TDirection& d);
  void Rearm(TTunnel& tunnel);
  void Close(uint64_t id);

  int fEpoll = -1;
  int fWake = -1;
  std::thread fThread;
  std::atomic<bool> fStop{false};

  mutable std::mutex fMutex;  // guards the counts and the hand-over list
  std::vector<std::unique_ptr<TTunnel>> fAdopted;
  std::size_t fOpen = 0;
  std::size_t fBodies = 0;
  std::map<std::string, std::size_t> fPerAddress;
  std::atomic<std::size_t> fWidePipes{0};  // changed by the loop thread only

  // The loop thread only.
  std::map<uint64_t, std::unique_ptr<TTunnel>> fTunnels;
  uint64_t fNextId = 1;
  std::size_t fBodiesHere = 0;
  int64_t fNextBodyCheckMs = 0;
};

}  // namespace velm
