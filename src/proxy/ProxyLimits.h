// Every limit the proxy sets on what a peer sends it and on its own work, in one place, each
// with the reason for its value. tests/proxy/test_ProxyLimits.cpp holds one case per limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm {

// Connections served at the same time. The browser engine keeps up to 32 connections to its
// proxy open (idle ones for minutes) plus one tunnel per secure page, so eight workers left pages
// waiting for idle kept-alive connections to time out.
inline constexpr int kProxyWorkerCount = 64;
// A worker whose exchange has lasted this long (a site that says nothing, a browser that reads
// nothing of a long answer) leaves the pool when a connection finds no idle worker: a new worker
// takes its place and it ends once its connection is done. Short enough that a picture from the
// mirror never waits long behind such exchanges; long enough that ordinary answers finish in the
// pool and a burst of them costs no new threads.
inline constexpr int kLeavePoolAfterMs = 200;
// Workers out of the pool at the same time, each serving one long exchange (a thread and its
// connection's buffers). Past it, new connections wait for a worker of the pool to be free.
inline constexpr std::size_t kMaxWorkersOutOfPool = 256;
// The proxy's waits, each a use of its own. By default they are all two minutes, as long as a
// browser waits for a proxy; tests shorten them together (TProxyWaits::Uniform).
// One socket read or write that makes no progress: a site that sends nothing more of its
// answer, a browser that reads nothing of it.
inline constexpr int kProxySocketWaitMs = 120000;
// A head's one budget: from its first byte a request or answer head must be whole within this
// time, however its lines trickle in.
inline constexpr int kProxyHeadBudgetMs = 120000;
// A kept-alive connection waiting for its next request is closed after this long.
inline constexpr int kProxyKeepAliveIdleMs = 120000;
// Connecting to the site or the upstream proxy.
inline constexpr int kProxyConnectWaitMs = 120000;

struct TProxyWaits {
  int SocketMs = kProxySocketWaitMs;
  int HeadMs = kProxyHeadBudgetMs;
  int KeepAliveIdleMs = kProxyKeepAliveIdleMs;
  int ConnectMs = kProxyConnectWaitMs;

  static constexpr TProxyWaits Uniform(int ms) { return TProxyWaits{ms, ms, ms, ms}; }
};

// The listener's readiness wait, after which it looks for a stop request.
inline constexpr int kListenerWaitMs = 1000;
// Connections the listener accepts in one round before it reads the waiting ones again, so a
// burst of new connections cannot starve those already waiting.
inline constexpr int kAcceptBatch = 64;
// Bytes the listener reads from a waiting connection at a time: a browser's request head in one
// read; a longer head takes several.
inline constexpr std::size_t kListenerReadSize = 64 * 1024;
// Readiness events the listener takes from the system at a time; more wait for the next round.
inline constexpr int kListenerEvents = 256;
// How long a stopping proxy lets the requests in flight finish, in milliseconds: a page being
// answered arrives whole. After it the connections of the workers still busy (a silent site, a
// browser that reads nothing) are shut down, so the stop never waits for a socket wait.
inline constexpr int kStopGraceMs = 3000;

// The longest line of a request or answer head, or of a chunk's size line: no header a browser
// or a site sends needs more, and one endless line must not fill the memory. A longer line ends
// the connection.
inline constexpr std::size_t kProxyMaxLineLength = 16384;
// Header lines of one head (request, answer, trailer), first line and blank line not counted; the
// lines of interim answers count against the final answer's. Browsers send about 20; more ends
// the connection.
inline constexpr std::size_t kProxyMaxHeaderLines = 256;
// Bytes of one head with its line ends: a request (with the blank lines before it), or an answer
// together with the interim answers before it. The browser engine itself takes answer heads up
// to 256 KiB; requests are a few KiB. Connections waiting for a head are held by the listener,
// which keeps each one's bytes until the head is whole, so this bounds what each can take.
inline constexpr std::size_t kProxyMaxHeadBytes = 256 * 1024;
// Interim answers (1xx but 101) before the final answer. A site sends a 100 Continue and perhaps
// an Early Hints; a site sending them without end would hold a worker passing them on.
inline constexpr int kMaxInterimAnswers = 16;
// Reads of a request line that the browser reset before a byte came (an engine trying a kept-
// alive connection that had just been closed); then the connection is given up.
inline constexpr int kRequestReadAttempts = 10;

// Bytes moved per step when a body is relayed: big enough for few system calls, small enough
// that a slow browser holds little in this process.
inline constexpr int64_t kRelayPieceSize = 65536;
// Relayed bodies from this size on go socket to socket through a pipe (splice), never entering
// the process; smaller ones cost less as a plain copy.
inline constexpr int64_t kSpliceFrom = 64 * 1024;
// A missing mirror file is kept in memory while it is relayed, to be stored. No game file comes
// near this (the loader holds pages up to the same size; it writes files to disk as they come);
// a larger body is relayed on to the browser and not stored, so a site sending a body without
// end cannot fill the memory. The next update run fetches such a file to disk.
inline constexpr int64_t kMaxMissStoreBytes = int64_t{64} << 20;
// The stores of all misses being fetched at the same time, together: many large misses at once
// must not add up to many times the store of one. Past it a miss is relayed on and not stored
// (said once in the debug log); the next request for the file fetches it again.
inline constexpr int64_t kMaxMissStoreBytesTogether = int64_t{96} << 20;
// The unfinished request heads of all waiting connections, together. Each may hold up to
// kProxyMaxHeadBytes; thousands of them would otherwise hold gigabytes. Past it the connections
// with the largest unfinished heads are closed until the rest fit.
inline constexpr std::size_t kMaxWaitingHeadBytesTogether = std::size_t{64} << 20;

// CONNECT tunnels open at the same time: each holds two sockets and two pipes. The browser
// engine opens up to 32 per proxy; a thousand leave room for other programs that use velm-proxy.
// One over it gets the proxy's 503 page.
inline constexpr std::size_t kMaxTunnels = 1024;
// Tunnels of one browser address: on one machine every local program shares 127.0.0.1, so
// this keeps room only between addresses of other machines (none, unless the player opens the
// port).
inline constexpr std::size_t kMaxTunnelsPerAddress = 1024;
// A tunnel has no idle time-out (a WebSocket may be quiet for hours); the system's keep-alive
// probes find a peer that is gone: the first after this many seconds without traffic, then one
// every interval, given up after that many unanswered.
inline constexpr int kTunnelKeepAliveIdleS = 60;
inline constexpr int kTunnelKeepAliveIntervalS = 10;
inline constexpr int kTunnelKeepAliveProbes = 6;
// A relayed body (one not being stored) still running after this long goes on in the tunnel
// loop, and the browser's connection ends after it: a browser that reads slowly or a site that
// sends slowly then holds no worker. Short answers end within it on their kept-alive connection.
inline constexpr int kBodyInWorkerMs = 200;
// Bodies the tunnel loop carries at the same time (each two sockets and a pipe); past it a body
// stays with its worker.
inline constexpr std::size_t kMaxCarriedBodies = 1024;
// A tunnel or carried body whose pipe filled in one move (a fast transfer) gets a wide pipe of
// this size, so that it moves in fewer, larger steps. The kernel counts a pipe's size against the
// user's pipe pages whether it holds bytes or not, and past that ceiling every new pipe shrinks
// to one page; so at most kMaxWidePipes are wide at once (4 MiB of the usual 64 MiB), and a quiet
// tunnel never asks for one.
inline constexpr int kWidePipeBytes = 1 << 20;
inline constexpr std::size_t kMaxWidePipes = 4;
// How often the tunnel loop looks for bodies that made no progress for the socket wait.
inline constexpr int kBodyCheckMs = 1000;
// The browser's TLS handshake inside the game site's CONNECT, in milliseconds: a browser sends
// its hello as soon as the tunnel's answer comes and the handshake takes a few round trips on
// loopback; a peer that opens the CONNECT and says nothing holds a worker only this long.
inline constexpr int kSiteTlsHandshakeMs = 5000;
// A worker holds the game site's secure connection between two of its requests (its TLS state
// cannot wait in the listener's watch); it looks for the proxy's stop this often, in
// milliseconds, so that a browser keeping the connection open never holds up the stop.
inline constexpr int kSiteTlsStopCheckMs = 200;
// Readiness events the tunnel thread takes from the system at a time.
inline constexpr int kTunnelLoopEvents = 256;

// Local answers from this size on go from the page cache to the socket (sendfile); smaller ones
// are read into memory under the file lock.
inline constexpr std::size_t kSendFileFrom = 64 * 1024;
// Hexadecimal digits of a chunk size: fifteen hold any size below 2^60. A longer size line is a
// broken body and ends the relay as an error; it is never taken for the last chunk.
inline constexpr std::size_t kMaxChunkSizeDigits = 15;

}  // namespace velm
