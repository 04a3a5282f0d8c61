#include "proxy/LocalProxy.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/ProcessLimits.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/ConnectionWatch.h"
#include "proxy/HeadLines.h"
#include "proxy/HttpProxyThread.h"
#include "proxy/SiteTls.h"
#include "proxy/TunnelLoop.h"

namespace velm {

namespace {

std::mutex gWaitsMutex;
TProxyWaits gNextWaits;

// Guards start and stop; the workers keep what they need (their log) alive themselves.
std::mutex gServiceMutex;
std::unique_ptr<TLocalProxyService> ProxyService;
// The proxy's own error log. Workers hold a share of it, so one still serving after the stop
// writes to a live log instead of a destroyed one.
std::shared_ptr<TDebug> ProxyLog;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void SetNextProxyWaits(const TProxyWaits& waits) {
  std::lock_guard<std::mutex> lock(gWaitsMutex);
  gNextWaits = waits;
}

TProxyWaits NextProxyWaits() {
  std::lock_guard<std::mutex> lock(gWaitsMutex);
  return gNextWaits;
}

TLocalProxyService::TLocalProxyService(int port, std::shared_ptr<TDebug> log)
    : fPort(port), fLog(std::move(log)), fWaits(NextProxyWaits()) {
  fWatch = std::make_shared<TConnectionWatch>(fWaits);
  fTunnels = std::make_shared<TTunnelLoop>();
  for (int i = 0; i < kProxyWorkerCount; ++i)
    Workers.push_back(THttpProxyThread::Create(i, fLog, fWaits, fWatch, fTunnels));
  fThread = std::thread([this] { Execute(); });
}

TLocalProxyService::~TLocalProxyService() {
  fTerminated = true;
  if (fThread.joinable()) fThread.join();
  // The listener has asked every worker to stop; none of their threads outlives the service.
  for (auto& w : Workers) w->Join();
  for (auto& w : fOutOfPool) w->Join();
  // Then every tunnel ends with its loop.
  fTunnels.reset();
}

void TLocalProxyService::SetState(TProxyListenState state) {
  std::lock_guard<std::mutex> lock(fStateMutex);
  fState = state;
  fStateChanged.SetEvent();
}

TProxyListenState TLocalProxyService::WaitListenState(int timeoutMs) {
  fStateChanged.WaitFor(timeoutMs);
  std::lock_guard<std::mutex> lock(fStateMutex);
  return fState;
}

std::size_t TLocalProxyService::OpenTunnels() const {
  return fTunnels ? fTunnels->Open() : 0;
}

std::size_t TLocalProxyService::CarriedBodies() const {
  return fTunnels ? fTunnels->Bodies() : 0;
}

std::size_t TLocalProxyService::WidePipes() const {
  return fTunnels ? fTunnels->WidePipes() : 0;
}

int TLocalProxyService::BusyWorkers() const {
  std::lock_guard<std::mutex> lock(fPoolMutex);
  int busy = 0;
  for (const auto& w : Workers)
    if (!w->Idle()) ++busy;
  for (const auto& w : fOutOfPool)
    if (!w->Stopped()) ++busy;
  return busy;
}

std::size_t TLocalProxyService::WorkersOutOfPool() const {
  std::lock_guard<std::mutex> lock(fPoolMutex);
  std::size_t running = 0;
  for (const auto& w : fOutOfPool)
    if (!w->Stopped()) ++running;
  return running;
}

void TLocalProxyService::Execute() {
  TTCPBlockSocket listener;
  listener.Bind("127.0.0.1", std::to_string(fPort));
  if (listener.LastError() == 0) {
    // 10 ms, which the system takes as 0 s; the accepted connections do not inherit it.
    listener.SetLinger(true, 10);
    listener.Listen();
  }
  const bool bindFailed = listener.LastError() != 0 || !fWatch->Ok();
  if (bindFailed) {
    // No message, no retry, no other port: the workers stay idle until the stop.
    listener.CloseSocket();
    SetState(TProxyListenState::BindFailed);
  } else {
    fBoundPort = listener.GetLocalPort();
    fWatch->SetListenPort(fBoundPort);
    SetState(TProxyListenState::Listening);
    Serve(listener);
    listener.CloseSocket();
  }

  // Only this thread changes the pool, so reading it here needs no lock.
  std::vector<std::shared_ptr<THttpProxyThread>> all = Workers;
  all.insert(all.end(), fOutOfPool.begin(), fOutOfPool.end());
  for (auto& w : all) w->StopWorker();
  const auto ended = [&all] {
    return std::all_of(all.begin(), all.end(), [](const auto& w) { return w->Stopped(); });
  };
  for (int waited = 0; waited < kStopGraceMs && !ended(); waited += 10) SleepMs(10);
  for (auto& w : all)
    if (!w->Stopped()) w->Interrupt();
  if (!bindFailed) SetState(TProxyListenState::Stopped);
}

void TLocalProxyService::Serve(TTCPBlockSocket& listener) {
  // Accepting never waits: the watch tells when a connection is there.
  const int flags = ::fcntl(listener.Socket(), F_GETFL, 0);
  if (flags >= 0) ::fcntl(listener.Socket(), F_SETFL, flags | O_NONBLOCK);
  std::vector<TClientConnection> ready;
  while (!fTerminated) {
    bool listenReady = false;
    fWatch->Wait(listener.Socket(), kListenerWaitMs, listenReady, ready);
    if (listenReady) AcceptWaiting(listener);
    for (TClientConnection& connection : ready)
      if (!HandOver(connection)) break;
    ready.clear();  // what was not handed over is closed
    JoinEndedOutOfPool();
  }
  fWatch->Close();
}

void TLocalProxyService::AcceptWaiting(TTCPBlockSocket& listener) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int client = listener.Accept();
    if (listener.LastError() != 0) {
      // Out of descriptors or another failure the next round may not have: a pause, so the
      // listener does not spin on a connection it cannot take.
      if (listener.LastError() != kSockErrTimedOut) SleepMs(1);
      return;
    }
    fWatch->Add(TClientConnection(client));
  }
}

bool TLocalProxyService::HandOver(TClientConnection& connection) {
  for (;;) {
    for (int attempt = 1; attempt <= kProxyWorkerCount; ++attempt) {
      const int index = (fLastWorker + attempt) % kProxyWorkerCount;
      if (Workers[index]->AssignConnection(connection)) {
        fLastWorker = index;
        return true;
      }
    }
    if (MoveLongestOut()) continue;
    // Every worker is busy answering: the others wait meanwhile.
    SleepMs(1);
    if (fTerminated) return false;
  }
}

bool TLocalProxyService::MoveLongestOut() {
  JoinEndedOutOfPool();
  if (fOutOfPool.size() >= kMaxWorkersOutOfPool) return false;
  const int64_t now = SteadyNowMs();
  int longest = -1;
  int64_t longestSince = now - kLeavePoolAfterMs;
  for (int i = 0; i < kProxyWorkerCount; ++i) {
    const int64_t since = Workers[i]->ExchangeSinceMs();
    if (since > 0 && since <= longestSince) {
      longest = i;
      longestSince = since;
    }
  }
  if (longest < 0) return false;
  auto fresh = THttpProxyThread::Create(longest, fLog, fWaits, fWatch, fTunnels);
  std::lock_guard<std::mutex> lock(fPoolMutex);
  Workers[longest]->LeavePool();
  fOutOfPool.push_back(std::exchange(Workers[longest], std::move(fresh)));
  return true;
}

void TLocalProxyService::JoinEndedOutOfPool() {
  std::vector<std::shared_ptr<THttpProxyThread>> ended;
  {
    std::lock_guard<std::mutex> lock(fPoolMutex);
    auto running = std::partition(fOutOfPool.begin(), fOutOfPool.end(),
                                  [](const auto& w) { return !w->Stopped(); });
    ended.assign(std::make_move_iterator(running), std::make_move_iterator(fOutOfPool.end()));
    fOutOfPool.erase(running, fOutOfPool.end());
  }
  for (auto& w : ended) w->Join();
}

void StartLocalProxy() {
  StartLocalProxy(AppSettings ? AppSettings->GetProxyPort() : kDefaultProxyPort);
}

void StartLocalProxy(int port) {
  std::lock_guard<std::mutex> lock(gServiceMutex);
  if (ProxyService) return;
  RaiseDescriptorLimit();
  ProxyLog = std::make_shared<TDebug>(kProxyLogName);
  StartSiteTls(ProxyLog.get());
  ProxyService = std::make_unique<TLocalProxyService>(port, ProxyLog);
}

void StopLocalProxy() {
  std::lock_guard<std::mutex> lock(gServiceMutex);
  ProxyService.reset();
  StopSiteTls();
  ProxyLog.reset();
}

TLocalProxyService* LocalProxyService() {
  std::lock_guard<std::mutex> lock(gServiceMutex);
  return ProxyService.get();
}

void InitializeLocalProxy() {}

void FinalizeLocalProxy() {
  StopLocalProxy();
}

}  // namespace velm
