// Relaying a request to the site (or the upstream proxy) and its answer back to the browser,
// unchanged: the answer head is read only for the body length and the keep-alive decision.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/UpstreamLogin.h"
#include "platform/Encoding.h"
#include "proxy/ConnectionWatch.h"
#include "proxy/HttpProxyThread.h"
#include "proxy/ProxyLimits.h"

namespace velm {
namespace {

// A pipe for moving pieces between two sockets; Ok() false when none could be made.
class TRelayPipe {
 public:
  TRelayPipe() {
    if (::pipe2(fFds, O_CLOEXEC) != 0) fFds[0] = fFds[1] = -1;
  }
  ~TRelayPipe() {
    if (Ok()) {
      ::close(fFds[0]);
      ::close(fFds[1]);
    }
  }
  TRelayPipe(const TRelayPipe&) = delete;
  TRelayPipe& operator=(const TRelayPipe&) = delete;
  bool Ok() const { return fFds[0] >= 0; }
  const int* Fds() const { return fFds; }

 private:
  int fFds[2];
};

}  // namespace
namespace {

// A chunk-size line: the text before the first space, then before the first ";", trimmed, read
// as hexadecimal; anything else that is not a hexadecimal number counts as 0. A size longer than
// kMaxChunkSizeDigits is a broken body: -1.
int64_t ChunkSize(const std::string& line) {
  std::string text = TrimBlanks(line.substr(0, line.find(' ')));
  text = TrimBlanks(text.substr(0, text.find(';')));
  if (text.size() > kMaxChunkSizeDigits) return -1;
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    value = value * 16 + digit;
  }
  return value;
}

// Text for an HTML page: the characters that would start markup are written as entities.
std::string HtmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

void SendErrorAnswer(TTCPBlockSocket& socket, const std::string& body, const std::string& code) {
  socket.SendString("HTTP/1.0 " + code + "\r\n");
  socket.SendString("Content-type: text/html\r\n");
  socket.SendString("Content-length: " + std::to_string(body.size()) + "\r\n");
  socket.SendString("proxy-Connection: close\r\n");
  socket.SendString("\r\n");
  socket.SendString(body);
}

}  // namespace

std::string THttpProxyThread::UpstreamHost() const {
  return request.transport.UseProxy ? request.transport.ProxyAddress : request.host;
}

std::string THttpProxyThread::UpstreamPort() const {
  return request.transport.UseProxy ? std::to_string(request.transport.ProxyPort) : request.port;
}

void THttpProxyThread::SendConnectError() {
  static const char* const kBefore[] = {"<html>", "<head><title>Connection error</title></head>",
                                        "<body>", "<H1>Connection error</H1>", "<P>"};
  static const char* const kAfter[] = {
      "<P>",    "Requested address is bad, or server is not accessible now.",
      "<P>",    "<H2>Error 502</H2>",
      "<P>",    "</body>",
      "</html>"};
  std::string body;
  for (const char* line : kBefore) body += std::string(line) + "\r\n";
  body += "Unable to connect with: " + UpstreamHost() + ":" + UpstreamPort() + "\r\n";
  for (const char* line : kAfter) body += std::string(line) + "\r\n";
  SendErrorAnswer(*sock, body, "502");
}

TNetTrouble THttpProxyThread::RelayTrouble(TNetFailure kind, int status) const {
  TNetTrouble t;
  t.Kind = kind;
  if (request.transport.UseProxy) t.Proxy = UpstreamHost() + ":" + UpstreamPort();
  t.Site = SiteLabel(request.host, request.port);
  t.Status = status;
  return t;
}

TNetFailure THttpProxyThread::LoginFailure() const {
  return request.transport.UseProxyAuth ? TNetFailure::LoginRefused : TNetFailure::LoginRequired;
}

void THttpProxyThread::SendTroublePage(const TNetTrouble& trouble) {
  std::string cause = trouble.Text();
  if (!cause.empty()) cause[0] = UpperChar(cause[0]);
  std::string body =
      "<html>\r\n<head><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=windows-1251\"><title>" +
      Ansi("Ошибка соединения") + "</title></head>\r\n<body>\r\n<H1>" + Ansi("Ошибка соединения") +
      "</H1>\r\n<P>\r\n" + HtmlText(cause) + ".\r\n";
  if (trouble.IsLogin())
    body += "<P>\r\n" +
            Ansi(
                "Пока настройка соединения не изменена, клиент больше не отправляет "
                "прокси-серверу отклонённые имя и пароль, чтобы он не заблокировал учётную "
                "запись.") +
            "\r\n";
  body += "<P>\r\n<H2>" + Ansi("Ошибка ") + std::to_string(trouble.Status) +
          "</H2>\r\n</body>\r\n</html>\r\n";
  SendErrorAnswer(*sock, body, "502");
}

bool THttpProxyThread::ConnectUpstream(bool* away) {
  upstreamAnswers = 0;
  querySock->Connect(UpstreamHost(), UpstreamPort());
  // Our own listening port, by any name of this machine: a request relayed there would come
  // back to us, take another worker and go round until all of them wait on themselves.
  const int ownPort = fWatch ? fWatch->ListenPort() : 0;
  if (querySock->LastError() == 0 && ownPort > 0 && querySock->PeerIsOwnEndpoint(ownPort)) {
    querySock->CloseSocket();
    if (away)
      *away = true;
    else
      SendConnectError();
    return false;
  }
  if (querySock->LastError() == 0) {
    lastHost = request.host;
    lastPort = request.port;
    return true;
  }
  ReportRelayTrouble(RelayTrouble(request.transport.UseProxy ? TNetFailure::ProxyUnreachable
                                                             : TNetFailure::SiteUnreachable));
  if (away)
    *away = true;
  else
    SendConnectError();
  return false;
}

bool THttpProxyThread::SendRequestUpstream(bool reused, bool* away) {
  const std::string head = HeadText(request.headers);
  const bool viaProxy = request.transport.UseProxy;
  // Only a request without a body may go twice: a second POST could order a thing twice.
  const bool repeatable = (request.method == "GET" || request.method == "HEAD") &&
                          request.contentLength <= 0 && !request.chunked;
  for (;;) {
    bodyHeldBack = false;
    querySock->SendString(head);
    TAnswerBudget budget;
    bool bodyFailed = false;
    TAnswerRead read = TAnswerRead::Failed;
    if (querySock->LastError() == 0) read = SendBodyAndReadAnswer(budget, bodyFailed);
    if (bodyFailed) {
      if (querySock->LastError() != 0)
        ReportRelayTrouble(
            RelayTrouble(viaProxy ? TNetFailure::ProxyBroken : TNetFailure::SiteBroken));
      return false;
    }
    if (read == TAnswerRead::Final) {
      ++upstreamAnswers;
      SplitStatusLine(answerHeaders[0], responseCommandProtocol, statusCode);
      return true;
    }
    // A head that broke a limit, or the browser gone while an interim answer went to it.
    if (read == TAnswerRead::Refused || sock->LastError() != 0) return false;
    // Not a byte of an answer: the far end closed the kept-alive connection while the request
    // was on its way (a wait that ran out is no such case).
    const int error = querySock->LastError();
    const bool nothingCame = error != 0 && error != kSockErrTimedOut && budget.Heads == 0 &&
                             querySock->LineBufferSize() == 0;
    if (reused && repeatable && nothingCame) {
      reused = false;
      querySock->CloseSocket();
      if (!ConnectUpstream(away)) return false;
      continue;
    }
    const bool silent = error == kSockErrTimedOut;
    ReportRelayTrouble(
        RelayTrouble(viaProxy ? (silent ? TNetFailure::ProxySilent : TNetFailure::ProxyBroken)
                              : (silent ? TNetFailure::SiteSilent : TNetFailure::SiteBroken)));
    if (away && budget.Heads == 0 && (nothingCame || silent)) {
      querySock->CloseSocket();
      *away = true;
    }
    return false;
  }
}

TAnswerRead THttpProxyThread::SendBodyAndReadAnswer(TAnswerBudget& budget, bool& bodyFailed) {
  const bool hasBody = request.chunked || request.contentLength > 0;
  if (hasBody && request.expectContinue) {
    // The browser holds the body back until the site's 100 comes (or until it tires of
    // waiting): whichever speaks first decides.
    bool browserReady = false, siteReady = false;
    TTCPBlockSocket::CanReadEither(*sock, *querySock, timeout, browserReady, siteReady);
    if (siteReady) {
      const TAnswerRead read =
          ReadAnswerHeads(*querySock, *sock, timeout, budget, answerHeaders, true);
      if (read != TAnswerRead::Continue) {
        // A final answer without the body: the site did not want it.
        bodyHeldBack = read == TAnswerRead::Final;
        return read;
      }
    }
  }
  if (hasBody && !SendRequestBody()) {
    bodyFailed = true;
    return TAnswerRead::Failed;
  }
  return ReadAnswerHeads(*querySock, *sock, timeout, budget, answerHeaders, false);
}

bool THttpProxyThread::SendRequestBody() {
  if (request.chunked) return RelayChunks(*sock, *querySock, nullptr);
  return RelaySock(*sock, *querySock, nullptr, request.contentLength);
}

void THttpProxyThread::ChooseUpstreamConnection(bool& reused) {
  reused = false;
  // The open upstream connection serves only the host and port it was opened for: a request
  // for another port of the same host must not reach the server behind the first one.
  // A tunnel always gets a connection of its own, never one that has carried requests.
  if (lastHost != request.host || lastPort != request.port || request.method == "CONNECT") {
    querySock->CloseSocket();
  } else if (querySock->Socket() != kInvalidSocket && upstreamAnswers > 0) {
    // A kept-alive connection that the far end closed while it was idle (or that holds bytes
    // nobody asked for) does not carry another request.
    if (querySock->CanRead(0)) querySock->CloseSocket();
    querySock->ResetLastError();
    reused = querySock->Socket() != kInvalidSocket;
  }
}

bool THttpProxyThread::AdmitLogin(TUpstreamLoginTicket& login, bool* away) {
  if (!request.transport.UseProxy) return true;
  login = AdmitUpstreamLogin(request.transport, timeout);
  if (!login.Refused()) return true;
  // Sent once and refused: it is not sent again until the connection settings change.
  const TNetTrouble trouble = RelayTrouble(LoginFailure(), 407);
  ReportRelayTrouble(trouble);
  if (away)
    *away = true;
  else
    SendTroublePage(trouble);
  return false;
}

bool THttpProxyThread::ProcessQuery(TBodyStore* store, bool* away) {
  if (away) *away = false;
  bool reused = false;
  ChooseUpstreamConnection(reused);
  TUpstreamLoginTicket login;
  if (!AdmitLogin(login, away)) return false;
  if (querySock->Socket() == kInvalidSocket && !ConnectUpstream(away)) return false;

  const TTransportSettings& transport = request.transport;
  if (request.method == "CONNECT") {
    // Through an upstream proxy the tunnel has to be asked of that proxy first.
    if (transport.UseProxy && !OpenProxyTunnel(login)) return false;
    sock->SendString(request.commandProtocol + " 200 Connection established\r\n\r\n");
    if (sock->LastError() == 0) RelayTunnel(*sock, *querySock);
    return false;
  }
  if (transport.UseProxy && transport.UseProxyAuth) {
    request.headers.insert(
        request.headers.begin() + 1,
        "Proxy-Authorization: Basic " +
            EncodeBase64(transport.ProxyUserName + ":" + transport.ProxyPassword));
  }
  if (!SendRequestUpstream(reused, away)) return false;
  if (!JudgeAnswer(login, away)) return false;
  answerFraming = FrameAnswer(answerHeaders, request.method, statusCode);
  if (answerFraming.Body == TAnswerBody::Unframed) {
    // Lengths that are no length, or disagree: the answer cannot be framed the way the browser
    // would frame it, so none of it goes on.
    querySock->CloseSocket();
    SendConnectError();
    return false;
  }
  // A body that runs until the site closes ends the browser's connection too; so does a switch
  // to another protocol, and an answer that came while the browser still held its body back.
  if (answerFraming.ConnectionClose || answerFraming.Body == TAnswerBody::UntilClose ||
      statusCode == 101 || bodyHeldBack)
    request.keepAlive = false;
  if (request.keepAlive && request.commandProtocol != "HTTP/1.1") request.keepAlive = false;
  sock->SendString(HeadText(answerHeaders));
  if (sock->LastError() != 0) return false;
  const bool relayed = RelayAnswerBody(store);
  // An answer framed two ways is not trusted to have left the connection where it should be.
  if (answerFraming.LengthDropped || statusCode == 101 || bodyHeldBack) querySock->CloseSocket();
  return relayed;
}

bool THttpProxyThread::JudgeAnswer(TUpstreamLoginTicket& login, bool* away) {
  const bool viaProxy = request.transport.UseProxy;
  if (viaProxy) login.Answered(statusCode);
  if (statusCode == 407) {
    // Never passed on: the browser would take it for a login request of its own proxy (ours)
    // and ask again and again, each time a rejection more at the upstream proxy.
    querySock->CloseSocket();
    const TNetTrouble trouble =
        viaProxy ? RelayTrouble(LoginFailure(), 407) : RelayTrouble(TNetFailure::SiteError, 407);
    ReportRelayTrouble(trouble);
    if (away && viaProxy) {
      *away = true;
      return false;
    }
    SendTroublePage(trouble);
    return false;
  }
  if (statusCode >= 500) {
    const bool gateway = statusCode == 502 || statusCode == 503 || statusCode == 504;
    ReportRelayTrouble(RelayTrouble(
        viaProxy && gateway ? TNetFailure::SiteUnreachableViaProxy : TNetFailure::SiteError,
        statusCode));
    if (away && gateway) {
      // The mirror answers instead; the body of this answer is not read.
      querySock->CloseSocket();
      *away = true;
      return false;
    }
  }
  return true;
}

bool THttpProxyThread::RelayAnswerBody(TBodyStore* store) {
  switch (answerFraming.Body) {
    case TAnswerBody::None:
    case TAnswerBody::Unframed:
      return true;
    case TAnswerBody::Length:
      return RelaySock(*querySock, *sock, store, answerFraming.Length);
    case TAnswerBody::Chunked:
      // A chunked body cut off before its last chunk must not be kept as the file, and leaves
      // both connections out of step: they end.
      if (RelayChunks(*querySock, *sock, store)) return true;
      if (store) store->Clear();
      return false;
    case TAnswerBody::UntilClose:
      // The body runs until the site closes the connection; none of it is stored.
      for (;;) {
        std::string piece = querySock->RecvPacket(timeout);
        if (querySock->LastError() != 0) break;
        sock->SendString(piece);
        if (sock->LastError() != 0) break;
      }
      return true;
  }
  return true;
}

bool THttpProxyThread::RelayChunks(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store) {
  for (;;) {
    std::string line;
    for (;;) {
      line = from.RecvString(timeout);
      if (from.LastError() != 0) return false;
      to.SendString(line + "\r\n");
      if (!line.empty()) break;
    }
    const int64_t size = ChunkSize(line);
    if (size < 0) return false;
    if (size == 0) {
      TTextList trailer;
      THeadBudget budget;
      if (ReadHead(from, THeadKind::Lines, SteadyNowMs() + timeout, budget, trailer) !=
          THeadRead::Whole)
        return false;
      to.SendString(HeadText(trailer));
      return true;
    }
    if (!RelaySock(from, to, store, size)) return false;
  }
}

bool THttpProxyThread::RelaySock(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store,
                                 int64_t size) {
  if (store && store->Dropped()) store = nullptr;
  // A large body that is not kept goes from socket to socket in pieces through a pipe.
  if (!store && size >= kSpliceFrom) {
    TRelayPipe relayPipe;
    if (relayPipe.Ok()) {
      TSigPipeHeld heldBack;
      while (size > 0) {
        const int64_t piece = size > kRelayPieceSize ? kRelayPieceSize : size;
        const ssize_t n = from.SpliceTo(to, relayPipe.Fds(), static_cast<size_t>(piece));
        if (n > 0) {
          size -= n;
          continue;
        }
        if (n == 0 || from.LastError() != 0 || to.LastError() != 0) return false;
        if (!from.CanRead(timeout)) return false;
      }
      return true;
    }
  }
  while (size > 0) {
    int64_t piece = size > kRelayPieceSize ? kRelayPieceSize : size;
    std::string data = from.RecvBufferStr(static_cast<size_t>(piece), timeout);
    if (from.LastError() != 0) return false;
    if (store) store->Add(data);
    to.SendString(data);
    if (to.LastError() != 0) return false;
    size -= piece;
  }
  return true;
}

bool THttpProxyThread::OpenProxyTunnel(TUpstreamLoginTicket& login) {
  const TTransportSettings& transport = request.transport;
  std::string target = request.host + ":" + request.port;
  std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (transport.UseProxyAuth)
    ask += "Proxy-Authorization: Basic " +
           EncodeBase64(transport.ProxyUserName + ":" + transport.ProxyPassword) + "\r\n";
  ask += "\r\n";
  querySock->SendString(ask);
  TTextList head;
  THeadBudget budget;
  bool ok = !querySock->Unread().empty() || querySock->ReadMore(timeout);
  const bool silent = !ok && querySock->LastError() == kSockErrTimedOut;
  if (ok)
    ok = ReadHead(*querySock, THeadKind::Answer, SteadyNowMs() + timeout, budget, head) ==
         THeadRead::Whole;
  const std::string status = head.empty() ? std::string() : head[0];
  std::string protocol;
  int code = 0;
  SplitStatusLine(status, protocol, code);
  const bool answered = status.starts_with("HTTP/");
  login.Answered(answered ? code : 0);
  if (ok && answered && code / 100 == 2) return true;
  if (answered && code == 407) {
    const TNetTrouble trouble = RelayTrouble(LoginFailure(), 407);
    ReportRelayTrouble(trouble);
    SendTroublePage(trouble);
    return false;
  }
  if (!answered)
    ReportRelayTrouble(RelayTrouble(silent ? TNetFailure::ProxySilent : TNetFailure::ProxyBroken));
  else if (code == 502 || code == 503 || code == 504)
    ReportRelayTrouble(RelayTrouble(TNetFailure::SiteUnreachableViaProxy, code));
  SendConnectError();
  return false;
}

void THttpProxyThread::RelayTunnel(TTCPBlockSocket& client, TTCPBlockSocket& upstream) {
  if (client.LineBufferSize() > 0) {
    std::string early = client.RecvPacket(0);
    if (client.LastError() != 0) return;
    upstream.SendString(early);
    if (upstream.LastError() != 0) return;
  }
  // Each readable side moves one piece on before the other side is looked at: through a pipe,
  // so the bytes never come into this process, or, without one, through one piece buffer.
  TSigPipeHeld heldBack;
  TRelayPipe relayPipe;
  const bool spliced = relayPipe.Ok();
  std::unique_ptr<char[]> piece;
  if (!spliced) piece = std::make_unique_for_overwrite<char[]>(kRelayPieceSize);
  const size_t pieceSize = static_cast<size_t>(kRelayPieceSize);
  for (;;) {
    bool clientReady = false, upstreamReady = false;
    if (!TTCPBlockSocket::CanReadEither(client, upstream, timeout, clientReady, upstreamReady))
      break;
    struct {
      bool ready;
      TTCPBlockSocket& from;
      TTCPBlockSocket& to;
    } sides[] = {{clientReady, client, upstream}, {upstreamReady, upstream, client}};
    bool ended = false;
    for (auto& side : sides) {
      if (!side.ready) continue;
      if (spliced) {
        const ssize_t n = side.from.SpliceTo(side.to, relayPipe.Fds(), pieceSize);
        // Closed, or failed on either side; nothing moved without an error was a spurious wake-up.
        ended = n == 0 || side.from.LastError() != 0 || side.to.LastError() != 0;
      } else {
        const ssize_t n = side.from.RecvSome(piece.get(), pieceSize);
        ended = n == 0 || side.from.LastError() != 0;
        if (!ended && n > 0) {
          side.to.SendBuffer(piece.get(), static_cast<size_t>(n));
          ended = side.to.LastError() != 0;
        }
      }
      if (ended) break;
    }
    if (ended) break;
  }
}

}  // namespace velm
