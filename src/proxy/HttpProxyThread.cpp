#include "proxy/HttpProxyThread.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/Encoding.h"
#include "proxy/ConnectionWatch.h"
#include "proxy/HeadLines.h"
#include "proxy/MirrorAnswer.h"
#include "proxy/ProxyLimits.h"
#include "proxy/SiteTls.h"

namespace velm {
namespace {

// Guards the hand-over of a connection to an idle worker.
std::mutex WorkerLock;
std::atomic<int> gRunningWorkers{0};

}  // namespace

THttpProxyThread::THttpProxyThread(int index, std::shared_ptr<TDebug> log, const TProxyWaits& waits,
                                   std::shared_ptr<TConnectionWatch> watch,
                                   std::shared_ptr<TTunnelLoop> tunnels)
    : fIndex(index),
      fLog(std::move(log)),
      fWatch(std::move(watch)),
      fTunnels(std::move(tunnels)),
      fWaits(waits) {}

// A connection assigned but never served is closed with its record. The thread has ended by
// then: the owner asked the worker to stop and joined it.
THttpProxyThread::~THttpProxyThread() {
  StopWorker();
  Join();
}

std::shared_ptr<THttpProxyThread> THttpProxyThread::Create(int index, std::shared_ptr<TDebug> log,
                                                           const TProxyWaits& waits,
                                                           std::shared_ptr<TConnectionWatch> watch,
                                                           std::shared_ptr<TTunnelLoop> tunnels) {
  auto worker = std::make_shared<THttpProxyThread>(index, std::move(log), waits, std::move(watch),
                                                   std::move(tunnels));
  // The owner keeps the object until it has joined the thread, so the thread needs no share.
  ++gRunningWorkers;
  worker->fThread = std::thread([self = worker.get()] {
    self->Execute();
    self->fStopped = true;
    --gRunningWorkers;
  });
  return worker;
}

void THttpProxyThread::Join() {
  if (fThread.joinable()) fThread.join();
}

int RunningProxyWorkers() {
  return gRunningWorkers.load();
}

bool THttpProxyThread::AssignConnection(TClientConnection& connection) {
  std::lock_guard<std::mutex> lock(WorkerLock);
  if (!fIdle) return false;
  clientConnection = std::move(connection);
  exchange = TExchange{};
  fIdle = false;
  workEvent.SetEvent();
  return true;
}

void THttpProxyThread::LeavePool() {
  fLeftPool = true;
  // Its exchange may have ended meanwhile: an idle worker out of the pool ends at once.
  stopEvent.SetEvent();
}

void THttpProxyThread::StopWorker() {
  fTerminated = true;
  stopEvent.SetEvent();
}

void THttpProxyThread::Interrupt() {
  // Every wait of the worker watches the browser's socket: shut down, it ends them all.
  std::lock_guard<std::mutex> lock(fServingMutex);
  fInterrupted = true;
  if (fServingFd >= 0) ::shutdown(fServingFd, SHUT_RDWR);
}

void THttpProxyThread::SetServing(int fd) {
  std::lock_guard<std::mutex> lock(fServingMutex);
  fServingFd = fd;
  if (fd >= 0 && fInterrupted) ::shutdown(fd, SHUT_RDWR);
}

void THttpProxyThread::Execute() {
  for (;;) {
    fIdle = true;
    int which = -1;
    TEvent::WaitForEither(workEvent, stopEvent, -1, which);
    if (which != 0) break;
    workEvent.ResetEvent();
    ServeConnection();
    if (fTerminated || fLeftPool) break;
  }
  // Ended: serving nothing. The listener has stopped before any worker is asked to end, so no
  // connection can be handed to it any more.
  fIdle = true;
}

bool THttpProxyThread::ProcessRequest() {
  const int64_t deadline = headDeadlineMs > 0 ? headDeadlineMs : SteadyNowMs() + fWaits.HeadMs;
  headDeadlineMs = 0;
  TTextList head;
  THeadBudget budget;
  // The first head of a connection from the listener was scanned there already.
  std::optional<THeadScanner> scanned = std::exchange(handedScan, std::nullopt);
  switch (
      ReadHead(*sock, THeadKind::Request, deadline, budget, head, scanned ? &*scanned : nullptr)) {
    case THeadRead::Whole:
      break;
    case THeadRead::Failed:
      return false;
    case THeadRead::Refused:
      relay->SendRefusal(431, Ansi("Заголовок запроса больше, чем принимает прокси-сервер"));
      return false;
  }
  exchange = TExchange{};
  if (ParseRequestHead(head, TransportSettings(), exchange.request)) return true;
  if (exchange.request.refusal != 0)
    relay->SendRefusal(exchange.request.refusal, Ansi("Длину тела запроса нельзя определить"));
  return false;
}

bool THttpProxyThread::ServeExchange() {
  fExchangeSinceMs = SteadyNowMs();
  const bool goesOn = ServeRoute();
  fExchangeSinceMs = 0;
  return goesOn;
}

bool THttpProxyThread::ServeRoute() {
  RouteRequest(exchange);
  switch (exchange.route) {
    case TRoute::Mirror:
      return TMirrorAnswer(*sock, *relay, fWaits).Serve(exchange);
    case TRoute::Relay:
    case TRoute::Tunnel:
      return relay->Relay(exchange, nullptr, false) == TRelayOutcome::Relayed;
    case TRoute::SiteTls:
      return ServeSiteTls(*sock, *relay, exchange, fWaits, fLog.get(), fTerminated);
    case TRoute::Refuse:
      return false;
  }
  return false;
}

void THttpProxyThread::ServeConnection() {
  try {
    TClientConnection connection = std::move(clientConnection);
    sock = std::make_unique<TTCPBlockSocket>();
    sock->ConvertLineEnd = true;
    sock->MaxLineLength = kProxyMaxLineLength;
    // A browser that stops reading must not hold the worker for ever.
    sock->SendTimeout = fWaits.SocketMs;
    relay = std::make_unique<TUpstreamRelay>(*sock, fWaits, fWatch ? fWatch->ListenPort() : 0,
                                             fLog.get(), fTunnels.get());
    // The head's budget started with its first byte, while the listener watched it.
    headDeadlineMs = connection.HeadStartMs > 0 ? connection.HeadStartMs + fWaits.HeadMs : 0;
    sock->SetSocket(std::exchange(connection.Socket, kInvalidSocket),
                    std::move(connection.Received));
    SetServing(sock->Socket());
    handedScan = std::move(connection.Scanned);
    if (connection.Upstream != kInvalidSocket)
      relay->AdoptUpstream(std::exchange(connection.Upstream, kInvalidSocket),
                           connection.UpstreamHost, connection.UpstreamPort,
                           connection.UpstreamAnswers);
    ServeRequests();
    SetServing(-1);
    relay.reset();
    sock.reset();
  } catch (const std::exception& e) {
    SetServing(-1);
    relay.reset();
    sock.reset();
    if (fLog) fLog->LogError(std::string("Exception in THttpProxyThread.Execute: ") + e.what());
  }
}

void THttpProxyThread::ServeRequests() {
  for (;;) {
    int repeatCount = 1;
    bool ok = ProcessRequest();
    while (!ok && sock->LastError() == kSockErrConnReset && repeatCount < kRequestReadAttempts) {
      ++repeatCount;
      ok = ProcessRequest();
    }
    if (!ok) return;
    if (!ServeExchange()) return;
    if (relay->Upstream().LastError() != 0 || sock->LastError() != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!exchange.request.keepAlive || fTerminated) return;
    // Out of the pool, the worker ends: the connection's next request goes through the listener.
    if (fLeftPool) {
      GiveBack();
      return;
    }
    // A browser that asks at once is served on; one that does not waits in the listener's
    // watch, not in a worker.
    if (!NextHeadHere() && GiveBack()) return;
  }
}

bool THttpProxyThread::NextHeadHere() {
  THeadScanner scanner(THeadKind::Request);
  if (scanner.Scan(sock->Unread()) != THeadScan::Incomplete) return true;
  sock->ReadWaiting();
  // A connection the browser has closed is ended by the next read.
  if (sock->LastError() != 0) return true;
  return scanner.Scan(sock->Unread()) != THeadScan::Incomplete;
}

bool THttpProxyThread::GiveBack() {
  if (!fWatch) return false;
  TClientConnection connection;
  connection.IdleSinceMs = SteadyNowMs();
  SetServing(-1);
  connection.Socket = sock->ReleaseSocket(connection.Received);
  // Bytes of the next head came during the pause: its budget has started.
  if (!connection.Received.empty()) connection.HeadStartMs = connection.IdleSinceMs;
  // The upstream connection waits with it, unless it holds bytes nobody asked for.
  connection.Upstream = relay->ReleaseUpstream(connection.UpstreamHost, connection.UpstreamPort,
                                               connection.UpstreamAnswers);
  fWatch->GiveBack(std::move(connection));
  return true;
}

}  // namespace velm
