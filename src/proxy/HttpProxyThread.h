// One worker of the local proxy: waits for a connection from the listener, serves its requests
// (answers from the local folder or relayed upstream) and goes back to waiting.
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

namespace velm {

class TDebug;
class TLocalFile;
class TUpstreamLoginTicket;

// Limits on what a peer may send us; a longer line or more header lines end the connection.
inline constexpr size_t kProxyMaxLineLength = 16384;
inline constexpr size_t kProxyMaxHeaderLines = 256;
// Relayed bodies are copied in pieces of this size.
inline constexpr int64_t kRelayPieceSize = 65536;

using TTextList = std::vector<std::string>;

class THttpProxyThread {
 public:
  // log: where a connection that ended by an exception is reported; the worker keeps it alive.
  THttpProxyThread(int index, std::shared_ptr<TDebug> log, int timeoutMs);
  ~THttpProxyThread();
  THttpProxyThread(const THttpProxyThread&) = delete;
  THttpProxyThread& operator=(const THttpProxyThread&) = delete;

  // Starts the thread body; the thread holds the object until its body has ended.
  static std::shared_ptr<THttpProxyThread> Create(int index, std::shared_ptr<TDebug> log,
                                                  int timeoutMs);

  // Called by the listener under the worker lock: true when the worker was idle and has taken
  // the socket.
  bool AssignConnection(int socketHandle);
  // Asks the worker to end once it is idle; a busy worker ends after its current request.
  void StopWorker();
  bool Stopped() const { return fStopped.load(); }
  bool Idle() const { return fIdle.load(); }
  int Index() const { return fIndex; }

 private:
  friend class TProxyTestAccess;

  void Execute();
  void ServeConnection();

  // Request reading (ProxyRequest.cpp).
  bool ProcessRequest();

  // Answers from the local folder (LocalAnswer.cpp).
  bool ProcessCache();
  void MakeFileAnswerHead(const std::string& fileName, size_t size, TDateTime date);
  void MakeNotModifiedHead(TDateTime date);
  // The 200 or 304 answer from an open local file.
  void AnswerFromFile(TLocalFile& file, const std::string& fileName);
  void RemoveAcceptEncoding();
  bool NoContentEncoding() const;
  // The local file for the decoded request path, or "" when the path would leave rootFolder.
  std::string LocalFileName() const;

  // Upstream relay (UpstreamRelay.cpp). With away given, a request whose upstream cannot be
  // reached (no connection, a refused login, no answer, or a 502, 503 or 504 answer) gets no
  // answer here: false with *away set, and nothing sent to the browser, for the caller to answer
  // from the mirror.
  bool ProcessQuery(TMemoryStream* store, bool* away = nullptr);
  bool RelaySock(TTCPBlockSocket& from, TTCPBlockSocket& to, TMemoryStream* store, int64_t size);
  // False when the chunked body did not end with its last chunk and trailer.
  bool RelayChunks(TMemoryStream* store);
  void RelayTunnel(TTCPBlockSocket& client, TTCPBlockSocket& upstream);
  bool OpenProxyTunnel(TUpstreamLoginTicket& login);
  bool ConnectUpstream(bool* away);
  // Sends the request head (and body) upstream and reads the answer's status line into line;
  // a GET or HEAD whose kept-alive connection fails before any answer byte goes once more on
  // a new connection.
  bool SendRequestUpstream(bool reused, std::string& line, bool* away);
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

  // Pool mechanics.
  int clientSocket = kInvalidSocket;
  TEvent workEvent{true, false};
  TEvent stopEvent{true, false};
  std::atomic<bool> fIdle{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fStopped{false};

  // Per-request fields, overwritten by each request of a connection.
  TTextList headers, proxyHeaders, answerHeaders;
  std::unique_ptr<TTCPBlockSocket> sock, querySock;
  int timeout;
  std::string method, uri, commandProtocol;
  bool keepAlive = false;
  int64_t contentLength = 0;
  TDateTime ifModifiedSince = 0;
  std::string prot, host, port, path, para;
  std::string rootFolder;
  std::string lastHost, lastPort;
  // Answers that came on the open upstream connection; above 0 it is a kept-alive one.
  int upstreamAnswers = 0;
  int statusCode = 0;
  std::string responseCommandProtocol;
  // The connection settings as they were when the request was read.
  TTransportSettings transport;
};

// Worker threads that have not ended yet (busy ones go on serving after the stop).
int RunningProxyWorkers();

// The text of a header list as it goes on the wire: each line and CR LF, then one more CR LF.
std::string HeadText(const TTextList& lines);
// Text without blanks at either end.
std::string TrimBlanks(const std::string& s);
// A header line's value as the proxy reads it: the text after the line's first space.
std::string AfterFirstSpace(const std::string& line);
// The integer of text as the proxy reads header values: leading blanks allowed, then an optional
// sign and decimal digits to the end; anything else (or an overflow) gives def.
int64_t StrToInt64Def(const std::string& text, int64_t def);
// Standard Base64 with "=" fill.
std::string EncodeBase64(std::string_view data);
// 'prot://user:pass@host:port/path?para' split the way the proxy needs it.
void ParseURL(const std::string& url, std::string& prot, std::string& host, std::string& port,
              std::string& path, std::string& para);

}  // namespace velm
