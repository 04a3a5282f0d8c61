#include "proxy/HttpProxyThread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "platform/Encoding.h"

namespace velm {
namespace {

// Guards the hand-over of a connection to an idle worker.
std::mutex WorkerLock;
std::atomic<int> gRunningWorkers{0};

}  // namespace

THttpProxyThread::THttpProxyThread(int index, std::shared_ptr<TDebug> log, int timeoutMs)
    : fIndex(index), fLog(std::move(log)), timeout(timeoutMs) {}

THttpProxyThread::~THttpProxyThread() {
  // A connection assigned but never served is closed here.
  if (clientSocket != kInvalidSocket) {
    TTCPBlockSocket unused;
    unused.SetSocket(clientSocket);
  }
}

std::shared_ptr<THttpProxyThread> THttpProxyThread::Create(int index, std::shared_ptr<TDebug> log,
                                                           int timeoutMs) {
  auto worker = std::make_shared<THttpProxyThread>(index, std::move(log), timeoutMs);
  // The thread owns a share of its object, so a worker still serving after the stop lives on
  // until its connection ends, then frees itself.
  ++gRunningWorkers;
  std::thread([worker]() mutable {
    worker->Execute();
    worker->fStopped = true;
    worker.reset();
    --gRunningWorkers;
  }).detach();
  return worker;
}

int RunningProxyWorkers() {
  return gRunningWorkers.load();
}

bool THttpProxyThread::AssignConnection(int socketHandle) {
  std::lock_guard<std::mutex> lock(WorkerLock);
  if (!fIdle) return false;
  clientSocket = socketHandle;
  request = TProxyRequest{};
  answerHeaders.clear();
  fIdle = false;
  workEvent.SetEvent();
  return true;
}

void THttpProxyThread::StopWorker() {
  fTerminated = true;
  stopEvent.SetEvent();
}

void THttpProxyThread::Execute() {
  for (;;) {
    fIdle = true;
    int which = -1;
    TEvent::WaitForEither(workEvent, stopEvent, -1, which);
    if (which != 0) break;
    workEvent.ResetEvent();
    ServeConnection();
    if (fTerminated) break;
  }
  // Ended: serving nothing. The listener has stopped before any worker is asked to end, so no
  // connection can be handed to it any more.
  fIdle = true;
}

bool THttpProxyThread::ProcessRequest() {
  TTextList head;
  std::string line;
  do {
    line = sock->RecvString(timeout);
    if (sock->LastError() != 0) return false;
  } while (line.empty());
  head.push_back(line);
  // An HTTP request has header lines up to a blank line; one without a protocol has none, and
  // one with another protocol is refused before anything more is read.
  if (RequestProtocol(line).starts_with("HTTP/") &&
      ReadHeadLines(*sock, timeout, head) != THeadRead::Whole)
    return false;
  return ParseRequestHead(head, TransportSettings(), request);
}

void THttpProxyThread::ServeConnection() {
  try {
    sock = std::make_unique<TTCPBlockSocket>();
    querySock = std::make_unique<TTCPBlockSocket>();
    sock->SetSocket(clientSocket);
    clientSocket = kInvalidSocket;
    lastHost.clear();
    lastPort.clear();
    for (TTCPBlockSocket* s : {sock.get(), querySock.get()}) {
      s->ConvertLineEnd = true;
      s->MaxLineLength = kProxyMaxLineLength;
      // A peer that stops reading must not hold the worker for ever.
      s->SendTimeout = timeout;
      s->ConnectionTimeout = timeout;
    }
    for (;;) {
      int repeatCount = 1;
      bool ok = ProcessRequest();
      while (!ok && sock->LastError() == kSockErrConnReset && repeatCount < kRequestReadAttempts) {
        ++repeatCount;
        ok = ProcessRequest();
      }
      if (!ok) break;
      bool local = AppSettings && AppSettings->GetFile(request.path, request.uri, rootFolder);
      ok = local ? ProcessCache() : ProcessQuery(nullptr);
      if (!ok) break;
      if (querySock->LastError() != 0 || sock->LastError() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!request.keepAlive || fTerminated) break;
    }
    sock.reset();
    querySock.reset();
  } catch (const std::exception& e) {
    sock.reset();
    querySock.reset();
    if (fLog) fLog->LogError(std::string("Exception in THttpProxyThread.Execute: ") + e.what());
  }
}

}  // namespace velm
