// The local caching proxy on 127.0.0.1: one listener thread watches every connection that waits
// for a request head (new ones, and kept-alive ones between requests) and hands a connection
// whose head has come whole to one of a fixed pool of workers, round-robin, starting after the
// worker that got the last one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "proxy/ProxyLimits.h"

namespace velm {

class TConnectionWatch;
class TDebug;
class THttpProxyThread;
class TTunnelLoop;
struct TClientConnection;
class TTCPBlockSocket;

inline constexpr const char* kProxyLogName = "LocalProxy.log";

// The waits the next StartLocalProxy gives its workers and its listener; tests shorten them.
void SetNextProxyWaits(const TProxyWaits& waits);
TProxyWaits NextProxyWaits();

enum class TProxyListenState { Starting, Listening, BindFailed, Stopped };

class TLocalProxyService {
 public:
  // Starts the listener thread at once.
  TLocalProxyService(int port, std::shared_ptr<TDebug> log);
  // Asks the thread to end and waits for it (up to about a second for the readiness wait and
  // kStopGraceMs for the requests in flight, whose connections are shut down after it), then
  // joins every worker.
  ~TLocalProxyService();
  TLocalProxyService(const TLocalProxyService&) = delete;
  TLocalProxyService& operator=(const TLocalProxyService&) = delete;

  // Waits up to timeoutMs for the bind to succeed or fail.
  TProxyListenState WaitListenState(int timeoutMs);
  int BoundPort() const { return fBoundPort.load(); }
  int LastWorker() const { return fLastWorker.load(); }
  // Workers serving a connection, in the pool or out of it.
  int BusyWorkers() const;
  // Workers that left the pool for a long exchange and have not ended yet.
  std::size_t WorkersOutOfPool() const;
  // CONNECT tunnels open now (carried by the tunnel loop, not by workers).
  std::size_t OpenTunnels() const;
  // Answers' bodies the tunnel loop carries now.
  std::size_t CarriedBodies() const;
  // Tunnel and body pipes widened for fast transfers now.
  std::size_t WidePipes() const;

 private:
  void Execute();
  void Serve(TTCPBlockSocket& listener);
  void AcceptWaiting(TTCPBlockSocket& listener);
  // The round-robin hand-over, retried with the pool's 1 ms pause while every worker is busy;
  // false when the proxy stops meanwhile.
  bool HandOver(TClientConnection& connection);
  // Puts a new worker in the place of the one whose exchange has lasted longest, when that is
  // over kLeavePoolAfterMs and fewer than kMaxWorkersOutOfPool are out; false when none moves.
  bool MoveLongestOut();
  // Joins the workers out of the pool that have ended.
  void JoinEndedOutOfPool();
  void SetState(TProxyListenState state);

  const int fPort;
  std::shared_ptr<TDebug> fLog;
  std::shared_ptr<TConnectionWatch> fWatch;
  std::shared_ptr<TTunnelLoop> fTunnels;
  const TProxyWaits fWaits;
  // The pool (a fixed number of places) and the workers that left it. The listener thread
  // changes them; others read them under the lock.
  mutable std::mutex fPoolMutex;
  std::vector<std::shared_ptr<THttpProxyThread>> Workers;
  std::vector<std::shared_ptr<THttpProxyThread>> fOutOfPool;
  std::atomic<int> fLastWorker{0};
  std::atomic<int> fBoundPort{0};
  std::atomic<bool> fTerminated{false};
  std::mutex fStateMutex;
  TProxyListenState fState = TProxyListenState::Starting;
  TEvent fStateChanged{true, false};
  std::thread fThread;
};

// Starts the proxy on AppSettings' proxy port (or on port, 0 taking a free one).
void StartLocalProxy();
void StartLocalProxy(int port);
// Stops the listener and the workers and returns when every thread of the proxy has ended: a
// worker still serving ends after its current request, or once kStopGraceMs has passed.
void StopLocalProxy();
// The running service, or nullptr.
TLocalProxyService* LocalProxyService();

// LocalProxy module: the worker lock lives from here to the finalisation, which also stops a
// proxy left running.
void InitializeLocalProxy();
void FinalizeLocalProxy();

}  // namespace velm
