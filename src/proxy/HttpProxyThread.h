// One worker of the local proxy: waits for a connection from the listener, serves its requests
// (answers from the local folder or relayed upstream) while their heads are already there, gives
// a kept-alive connection back to the listener to wait for its next head, and goes back to
// waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/ClientConnection.h"
#include "proxy/Exchange.h"
#include "proxy/ProxyLimits.h"
#include "proxy/UpstreamRelay.h"

namespace velm {

class TConnectionWatch;
class TDebug;
class TTunnelLoop;

class THttpProxyThread {
 public:
  // log: where a connection that ended by an exception is reported; the worker keeps it alive.
  // watch: the listener's waiting connections, to which kept-alive connections go back between
  // requests; without one (tests) the worker waits for the next request itself.
  THttpProxyThread(int index, std::shared_ptr<TDebug> log, const TProxyWaits& waits,
                   std::shared_ptr<TConnectionWatch> watch = nullptr,
                   std::shared_ptr<TTunnelLoop> tunnels = nullptr);
  ~THttpProxyThread();
  THttpProxyThread(const THttpProxyThread&) = delete;
  THttpProxyThread& operator=(const THttpProxyThread&) = delete;

  // Starts the thread body. The caller keeps the object until it has joined the thread.
  static std::shared_ptr<THttpProxyThread> Create(int index, std::shared_ptr<TDebug> log,
                                                  const TProxyWaits& waits,
                                                  std::shared_ptr<TConnectionWatch> watch,
                                                  std::shared_ptr<TTunnelLoop> tunnels);

  // Called by the listener under the worker lock: true when the worker was idle and has taken
  // the connection (whose request head has come whole).
  bool AssignConnection(TClientConnection& connection);
  // Asks the worker to end once it is idle; a busy worker ends after its current request.
  void StopWorker();
  // Shuts down the connection a busy worker serves, so that it ends its request at once
  // instead of waiting for a silent site or browser.
  void Interrupt();
  // Waits for the thread to end: at once for a stopped idle worker, after its current request
  // for a busy one.
  void Join();
  bool Stopped() const { return fStopped.load(); }
  bool Idle() const { return fIdle.load(); }
  // When the exchange being served began (steady ms); 0 between exchanges.
  int64_t ExchangeSinceMs() const { return fExchangeSinceMs.load(); }
  // The listener has put another worker in this one's place: it finishes the exchange it
  // serves, gives a kept-alive connection back to the listener and ends.
  void LeavePool();
  int Index() const { return fIndex; }

 private:
  friend class TProxyTestAccess;

  void Execute();
  void ServeConnection();
  // The requests of the connection, until it ends or waits for its next head elsewhere.
  void ServeRequests();
  // Whether the next request's head is already here whole (or broken, so that reading it ends
  // the connection at once), after what came during the pause.
  bool NextHeadHere();
  // Hands the connection (with the upstream connection kept for it) to the listener; false
  // without a listener.
  bool GiveBack();
  // The browser's socket StopWorker may shut down (-1: none).
  void SetServing(int fd);

  // Reads the next request's head from the browser into the exchange (the parsing is
  // ParseRequestHead's), by the head's deadline. A head over the limits gets the proxy's page.
  bool ProcessRequest();
  // Serves the exchange by its route (timed for the listener); false when the connection cannot
  // go on.
  bool ServeExchange();
  bool ServeRoute();

  const int fIndex;
  std::shared_ptr<TDebug> fLog;
  std::shared_ptr<TConnectionWatch> fWatch;
  std::shared_ptr<TTunnelLoop> fTunnels;

  // Pool mechanics.
  TClientConnection clientConnection;
  TEvent workEvent{true, false};
  TEvent stopEvent{true, false};
  std::atomic<bool> fIdle{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fStopped{false};
  std::atomic<bool> fLeftPool{false};
  std::atomic<int64_t> fExchangeSinceMs{0};
  std::thread fThread;
  // The browser's socket while the worker serves it, for StopWorker to shut down.
  std::mutex fServingMutex;
  int fServingFd = -1;
  bool fInterrupted = false;

  std::unique_ptr<TTCPBlockSocket> sock;
  // The upstream side of the connection, kept across its requests.
  std::unique_ptr<TUpstreamRelay> relay;
  const TProxyWaits fWaits;
  // When the next request's head must be whole (steady ms); 0: the time-out from now.
  int64_t headDeadlineMs = 0;
  // The request being served and its answer; the next request of the connection replaces it.
  TExchange exchange;
  // The listener's scan of the connection's first head, used by the first ProcessRequest.
  std::optional<THeadScanner> handedScan;
};

// Worker threads that have not ended yet; none once StopLocalProxy has returned.
int RunningProxyWorkers();

}  // namespace velm
