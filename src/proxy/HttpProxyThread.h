// One worker of the local proxy: waits for a connection from the listener, serves its requests
// (answers from the local folder or relayed upstream) while their heads are already there, gives
// a kept-alive connection back to the listener to wait for its next head, and goes back to
// waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/NetTrouble.h"
#include "net/Transport.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/MemoryStream.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/AnswerHead.h"
#include "proxy/BodyStore.h"
#include "proxy/ClientConnection.h"
#include "proxy/HeadLines.h"
#include "proxy/ProxyLimits.h"
#include "proxy/ProxyRequest.h"

namespace velm {

class TConnectionWatch;
class TDebug;
class TLocalFile;
class TUpstreamLoginTicket;

class THttpProxyThread {
 public:
  // log: where a connection that ended by an exception is reported; the worker keeps it alive.
  // watch: the listener's waiting connections, to which kept-alive connections go back between
  // requests; without one (tests) the worker waits for the next request itself.
  THttpProxyThread(int index, std::shared_ptr<TDebug> log, int timeoutMs,
                   std::shared_ptr<TConnectionWatch> watch = nullptr);
  ~THttpProxyThread();
  THttpProxyThread(const THttpProxyThread&) = delete;
  THttpProxyThread& operator=(const THttpProxyThread&) = delete;

  // Starts the thread body; the thread holds the object until its body has ended.
  static std::shared_ptr<THttpProxyThread> Create(int index, std::shared_ptr<TDebug> log,
                                                  int timeoutMs,
                                                  std::shared_ptr<TConnectionWatch> watch);

  // Called by the listener under the worker lock: true when the worker was idle and has taken
  // the connection (whose request head has come whole).
  bool AssignConnection(TClientConnection& connection);
  // Asks the worker to end once it is idle; a busy worker ends after its current request.
  void StopWorker();
  bool Stopped() const { return fStopped.load(); }
  bool Idle() const { return fIdle.load(); }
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

  // Reads the next request's head from the browser into request (the parsing is
  // ParseRequestHead's), by the head's deadline.
  bool ProcessRequest();

  // Answers from the local folder (LocalAnswer.cpp).
  bool ProcessCache();
  void MakeFileAnswerHead(const std::string& fileName, size_t size, TDateTime date);
  void MakeNotModifiedHead(TDateTime date);
  // The 200 or 304 answer from an open local file.
  void AnswerFromFile(TLocalFile& file, const std::string& fileName);
  // The request asks for no encoding, so that what comes back can be stored as the file.
  void RemoveAcceptEncoding();
  // The relayed answer came without a content encoding.
  bool NoContentEncoding() const;
  // The local file for the decoded request path, or "" when the path would leave rootFolder.
  std::string LocalFileName() const;

  // The upstream relay (UpstreamRelay.cpp), in its stages: connect, send the head, read the
  // answer's head (interim answers passed on), judge it, relay the body. With away given, a
  // request whose upstream cannot be reached (no connection, a refused login, no answer, or a
  // 502, 503 or 504 answer) gets no answer here: false with *away set, and nothing sent to the
  // browser, for the caller to answer from the mirror.
  bool ProcessQuery(TBodyStore* store, bool* away = nullptr);
  // Whether the open upstream connection may carry this request; reused tells it has before.
  void ChooseUpstreamConnection(bool& reused);
  bool AdmitLogin(TUpstreamLoginTicket& login, bool* away);
  bool ConnectUpstream(bool* away);
  // Sends the request head (and body) upstream and reads the answer's heads: interim answers go
  // to the browser as they come, the final answer's head lands in the answer fields. A GET or
  // HEAD whose kept-alive connection fails before any answer byte goes once more on a new
  // connection.
  bool SendRequestUpstream(bool reused, bool* away);
  // The body after the head, and the answer heads: with Expect: 100-continue the body waits
  // for the site's 100 (or for the browser, should it send it unasked).
  TAnswerRead SendBodyAndReadAnswer(TAnswerBudget& budget, bool& bodyFailed);
  bool SendRequestBody();
  // A 407 never reaches the browser; a gateway failure may leave the answer to the mirror.
  // False when the relay ends here.
  bool JudgeAnswer(TUpstreamLoginTicket& login, bool* away);
  bool RelayAnswerBody(TBodyStore* store);
  bool RelaySock(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store, int64_t size);
  // False when the chunked body did not end with its last chunk and trailer.
  bool RelayChunks(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store);
  void RelayTunnel(TTCPBlockSocket& client, TTCPBlockSocket& upstream);
  bool OpenProxyTunnel(TUpstreamLoginTicket& login);
  std::string UpstreamHost() const;
  std::string UpstreamPort() const;
  void SendConnectError();
  TNetTrouble RelayTrouble(TNetFailure kind, int status = 0) const;
  TNetFailure LoginFailure() const;
  // Our own page naming the cause, in place of an answer the browser must not see (an
  // upstream 407 would be taken for a login request of the browser's own proxy).
  void SendTroublePage(const TNetTrouble& trouble);

  const int fIndex;
  std::shared_ptr<TDebug> fLog;
  std::shared_ptr<TConnectionWatch> fWatch;

  // Pool mechanics.
  TClientConnection clientConnection;
  TEvent workEvent{true, false};
  TEvent stopEvent{true, false};
  std::atomic<bool> fIdle{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fStopped{false};

  std::unique_ptr<TTCPBlockSocket> sock, querySock;
  int timeout;
  // When the next request's head must be whole (steady ms); 0: the time-out from now.
  int64_t headDeadlineMs = 0;
  // The request being served; the next request of the connection overwrites it.
  TProxyRequest request;
  // The folder a local answer comes from.
  std::string rootFolder;
  // The host and port the open upstream connection was made for.
  std::string lastHost, lastPort;
  // Answers that came on the open upstream connection; above 0 it is a kept-alive one.
  int upstreamAnswers = 0;
  // The answer to the request: a local one, or the upstream's as relayed.
  TTextList answerHeaders;
  int statusCode = 0;
  std::string responseCommandProtocol;
  TAnswerFraming answerFraming;
  // The site answered before the request's body went (it did not wait for it): the browser may
  // still send that body, so neither connection serves another request.
  bool bodyHeldBack = false;
};

// Worker threads that have not ended yet (busy ones go on serving after the stop).
int RunningProxyWorkers();

}  // namespace velm
