// Relaying a request to the site (or the upstream proxy) and its answer back to the browser,
// unchanged: the answer head is read only for the body length and the keep-alive decision.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/Debug.h"
#include "net/ProxyChallenge.h"
#include "net/UpstreamLogin.h"
#include "platform/Encoding.h"
#include "proxy/ProxyLimits.h"
#include "proxy/TunnelLoop.h"
#include "proxy/UpstreamRelay.h"

namespace velm {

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
  // Gives both ends up, without closing them.
  void Release() { fFds[0] = fFds[1] = -1; }

 private:
  int fFds[2];
};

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

}  // namespace

bool AsksProxyLogin(const TTextList& head, int code) {
  return code == 407 || (code == 401 && FindHeader(head, "Proxy-Authenticate"));
}

std::string TUpstreamRelay::UpstreamHost() const {
  return fEx->request.transport.UseProxy ? fEx->request.transport.ProxyAddress : fEx->request.host;
}

std::string TUpstreamRelay::UpstreamPort() const {
  return fEx->request.transport.UseProxy ? std::to_string(fEx->request.transport.ProxyPort)
                                         : fEx->request.port;
}

void TUpstreamRelay::SendConnectError() {
  static const char* const kBefore[] = {"<html>", "<head><title>Connection error</title></head>",
                                        "<body>", "<H1>Connection error</H1>", "<P>"};
  static const char* const kAfter[] = {
      "<P>",    "Requested address is bad, or server is not accessible now.",
      "<P>",    "<H2>Error 502</H2>",
      "<P>",    "</body>",
      "</html>"};
  std::string body;
  for (const char* line : kBefore) body += std::string(line) + "\r\n";
  // The host and port come from the request: a page must not be able to write markup here.
  body += "Unable to connect with: " + HtmlText(UpstreamHost() + ":" + UpstreamPort()) + "\r\n";
  for (const char* line : kAfter) body += std::string(line) + "\r\n";
  sock.SendString(ErrorAnswer(body, 502));
  fAnswered = true;
}

TNetTrouble TUpstreamRelay::RelayTrouble(TNetFailure kind, int status) const {
  TNetTrouble t;
  t.Kind = kind;
  if (fEx->request.transport.UseProxy) t.Proxy = UpstreamHost() + ":" + UpstreamPort();
  t.Site = SiteLabel(fEx->request.host, fEx->request.port);
  t.Status = status;
  return t;
}

TNetFailure TUpstreamRelay::LoginFailure() const {
  return fEx->request.transport.UseProxyAuth ? TNetFailure::LoginRefused
                                             : TNetFailure::LoginRequired;
}

void TUpstreamRelay::SendTroublePage(const TNetTrouble& trouble, int status) {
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
  body += "<P>\r\n<H2>" + Ansi("Ошибка ") +
          std::to_string(trouble.Status ? trouble.Status : status) +
          "</H2>\r\n</body>\r\n</html>\r\n";
  sock.SendString(ErrorAnswer(body, status));
  fAnswered = true;
}

void TUpstreamRelay::SendRefusal(int status, const std::string& cause) {
  sock.SendString(RefusalAnswer(status, cause));
  fAnswered = true;
  NoteOnce("Request refused (" + std::to_string(status) + "): " + cause);
}

void TUpstreamRelay::NoteOnce(const std::string& line) {
  if (fLog) fLog->LogInfo(line);
}

bool TUpstreamRelay::ConnectUpstream(TUpstreamLoginTicket& login, bool* away) {
  upstreamAnswers = 0;
  querySock->Connect(UpstreamHost(), UpstreamPort());
  // Our own listening port, by any name of this machine: a request relayed there would come
  // back to us, take another worker and go round until all of them wait on themselves.
  const int ownPort = fOwnPort;
  if (querySock->LastError() == 0 && ownPort > 0 && querySock->PeerIsOwnEndpoint(ownPort)) {
    querySock->CloseSocket();
    if (away)
      *away = true;
    else
      SendConnectError();
    return false;
  }
  if (querySock->LastError() == 0) {
    lastHost = fEx->request.host;
    lastPort = fEx->request.port;
    if (fEx->request.transport.UseProxy && WantsTlsUpstream() && !OpenProxyTunnel(login)) {
      querySock->CloseSocket();
      return false;
    }
    return SecureUpstream(away);
  }
  ReportRelayTrouble(RelayTrouble(fEx->request.transport.UseProxy ? TNetFailure::ProxyUnreachable
                                                                  : TNetFailure::SiteUnreachable));
  if (away)
    *away = true;
  else
    SendConnectError();
  return false;
}

bool TUpstreamRelay::RepeatableRequest() const {
  return (fEx->request.method == "GET" || fEx->request.method == "HEAD") && !fEx->request.HasBody();
}

bool TUpstreamRelay::PrepareCredentials() {
  // The proxy sees the login on the tunnel it is asked for, or on the request it reads.
  std::string target = fEx->request.host + ":" + fEx->request.port;
  std::string method = "CONNECT";
  if (ProxyReadsRequests()) {
    method = fEx->request.method;
    target = fEx->request.headers[0].substr(fEx->request.method.size() + 1);
    target = target.substr(0, target.rfind(' '));
  }
  fCredentials = ProxyCredentialsLine(method, target);
  if (!fUnsupportedScheme.empty()) {
    // No password goes to a proxy in a scheme the client does not speak, nor in another.
    TNetTrouble trouble = RelayTrouble(TNetFailure::LoginSchemeUnsupported, 407);
    trouble.Scheme = fUnsupportedScheme;
    ReportRelayTrouble(trouble);
    SendTroublePage(trouble);
    return false;
  }
  return true;
}

bool TUpstreamRelay::SendRequestUpstream(TUpstreamLoginTicket& login, bool reused, bool* away) {
  const std::string head = HeadText(fEx->request.headers);
  const bool viaProxy = ProxyReadsRequests();
  // Only a request without a body may go twice: a second POST could order a thing twice.
  const bool repeatable = RepeatableRequest();
  for (;;) {
    fEx->bodyHeldBack = false;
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
      SplitStatusLine(fEx->answerHeaders[0], fEx->responseCommandProtocol, fEx->statusCode);
      return true;
    }
    // The browser gone while an interim answer went to it.
    if (sock.LastError() != 0) return false;
    if (read == TAnswerRead::Refused) {
      // A head over the limits (or no HTTP head at all): the browser learns why, unless an
      // interim answer has already gone to it.
      querySock->CloseSocket();
      const TNetTrouble trouble = RelayTrouble(TNetFailure::SiteHeadRefused);
      ReportRelayTrouble(trouble);
      if (budget.Heads == 0) SendTroublePage(trouble, 502);
      return false;
    }
    // Not a byte of an answer: the far end closed the kept-alive connection while the request
    // was on its way (a wait that ran out is no such case).
    const int error = querySock->LastError();
    const bool nothingCame = error != 0 && error != kSockErrTimedOut && budget.Heads == 0 &&
                             querySock->LineBufferSize() == 0;
    if (reused && repeatable && nothingCame) {
      reused = false;
      querySock->CloseSocket();
      if (!ConnectUpstream(login, away)) return false;
      continue;
    }
    const bool silent = error == kSockErrTimedOut;
    ReportRelayTrouble(
        RelayTrouble(viaProxy ? (silent ? TNetFailure::ProxySilent : TNetFailure::ProxyBroken)
                              : (silent ? TNetFailure::SiteSilent : TNetFailure::SiteBroken)));
    if (away && budget.Heads == 0 && (nothingCame || silent)) {
      querySock->CloseSocket();
      *away = true;
      return false;
    }
    // Nothing of the answer reached the browser yet: it gets the proxy's page, not an empty
    // reply.
    if (budget.Heads == 0)
      SendTroublePage(
          RelayTrouble(viaProxy ? (silent ? TNetFailure::ProxySilent : TNetFailure::ProxyBroken)
                                : (silent ? TNetFailure::SiteSilent : TNetFailure::SiteBroken)),
          silent ? 504 : 502);
    return false;
  }
}

TAnswerRead TUpstreamRelay::SendBodyAndReadAnswer(TAnswerBudget& budget, bool& bodyFailed) {
  const bool hasBody = fEx->request.chunked || fEx->request.contentLength > 0;
  if (hasBody && fEx->request.expectContinue) {
    // The browser holds the body back until the site's 100 comes (or until it tires of
    // waiting): whichever speaks first decides.
    bool browserReady = false, siteReady = false;
    TTCPBlockSocket::CanReadEither(sock, *querySock, fWaits.SocketMs, browserReady, siteReady);
    if (siteReady) {
      const TAnswerRead read =
          ReadAnswerHeads(*querySock, sock, fWaits, budget, fEx->answerHeaders, true);
      if (read != TAnswerRead::Continue) {
        // A final answer without the body: the site did not want it.
        fEx->bodyHeldBack = read == TAnswerRead::Final;
        return read;
      }
    }
  }
  if (hasBody && !SendRequestBody()) {
    bodyFailed = true;
    return TAnswerRead::Failed;
  }
  return ReadAnswerHeads(*querySock, sock, fWaits, budget, fEx->answerHeaders, false);
}

bool TUpstreamRelay::SendRequestBody() {
  if (fEx->request.chunked) return RelayChunks(sock, *querySock, nullptr);
  return RelaySock(sock, *querySock, nullptr, fEx->request.contentLength);
}

void TUpstreamRelay::ChooseUpstreamConnection(bool& reused) {
  reused = false;
  // The open upstream connection serves only the host and port it was opened for: a request
  // for another port of the same host must not reach the server behind the first one.
  // A tunnel always gets a connection of its own, never one that has carried requests.
  if (lastHost != fEx->request.host || lastPort != fEx->request.port ||
      fEx->request.method == "CONNECT" || querySock->IsTls() != WantsTlsUpstream()) {
    querySock->CloseSocket();
  } else if (querySock->Socket() != kInvalidSocket && upstreamAnswers > 0) {
    // A kept-alive connection that the far end closed while it was idle (or that holds bytes
    // nobody asked for) does not carry another fEx->request.
    if (querySock->CanRead(0)) querySock->CloseSocket();
    querySock->ResetLastError();
    reused = querySock->Socket() != kInvalidSocket;
  }
}

bool TUpstreamRelay::AdmitLogin(TUpstreamLoginTicket& login, bool* away) {
  if (!fEx->request.transport.UseProxy) return true;
  login = AdmitUpstreamLogin(fEx->request.transport, fWaits.SocketMs);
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

TUpstreamRelay::TUpstreamRelay(TTCPBlockSocket& browser, const TProxyWaits& waits, int ownPort,
                               TDebug* log, TTunnelLoop* tunnels)
    : sock(browser),
      querySock(std::make_unique<TTCPBlockSocket>()),
      fWaits(waits),
      fOwnPort(ownPort),
      fLog(log),
      fTunnels(tunnels) {
  querySock->ConvertLineEnd = true;
  querySock->MaxLineLength = kProxyMaxLineLength;
  // A peer that stops reading must not hold the worker for ever.
  querySock->SendTimeout = waits.SocketMs;
  querySock->ConnectionTimeout = waits.ConnectMs;
}

void TUpstreamRelay::AdoptUpstream(int socket, std::string host, std::string port, int answers) {
  querySock->SetSocket(socket);
  lastHost = std::move(host);
  lastPort = std::move(port);
  upstreamAnswers = answers;
}

int TUpstreamRelay::ReleaseUpstream(std::string& host, std::string& port, int& answers) {
  // A TLS connection does not go on without its state.
  if (querySock->Socket() == kInvalidSocket || querySock->LineBufferSize() != 0 ||
      querySock->IsTls())
    return kInvalidSocket;
  std::string none;
  host = lastHost;
  port = lastPort;
  answers = upstreamAnswers;
  return querySock->ReleaseSocket(none);
}

TRelayOutcome TUpstreamRelay::Relay(TExchange& exchange, TBodyStore* store, bool mirrorStandsIn) {
  fEx = &exchange;
  fAnswered = false;
  bool away = false;
  // A browser that gives up ends the wait for the site's answer at once.
  querySock->HangUpWatch = sock.Socket();
  const bool relayed = RunStages(store, mirrorStandsIn ? &away : nullptr);
  querySock->HangUpWatch = kInvalidSocket;
  fEx = nullptr;
  if (relayed) return TRelayOutcome::Relayed;
  if (away) return TRelayOutcome::LeftToMirror;
  return fAnswered ? TRelayOutcome::AnsweredByProxy : TRelayOutcome::Broken;
}

std::string TUpstreamRelay::BrowserAddress() const {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(sock.Socket(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      peer.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
  return ::inet_ntop(peer.ss_family, address, text, sizeof text) ? text : "";
}

void TUpstreamRelay::CarryTunnel() {
  if (!fTunnels) {
    RelayTunnel(sock, *querySock);
    return;
  }
  std::string toUpstream, toClient;
  const int client = sock.ReleaseSocket(toUpstream);
  const int upstream = querySock->ReleaseSocket(toClient);
  fTunnels->Adopt(client, upstream, std::move(toUpstream), std::move(toClient), BrowserAddress());
}

bool TUpstreamRelay::RunStages(TBodyStore* store, bool* away) {
  // A tunnel over the ceiling is refused before anything is asked of the far end.
  if (fTunnels && fEx->request.method == "CONNECT" && !fTunnels->HasRoom(BrowserAddress())) {
    SendRefusal(503, Ansi("Открыто больше туннелей, чем принимает прокси-сервер"));
    return false;
  }
  bool reused = false;
  ChooseUpstreamConnection(reused);
  TUpstreamLoginTicket login;
  if (!AdmitLogin(login, away)) return false;
  const TTransportSettings& transport = fEx->request.transport;
  const bool withLogin = transport.UseProxy && transport.UseProxyAuth;
  // The login (and the scheme the proxy takes) is settled before the connection that carries it.
  fCredentials.clear();
  if (withLogin && !PrepareCredentials()) return false;
  if (querySock->Socket() == kInvalidSocket && !ConnectUpstream(login, away)) return false;

  if (fEx->request.method == "CONNECT") {
    // Through an upstream proxy the tunnel has to be asked of that proxy first.
    if (transport.UseProxy && !OpenProxyTunnel(login)) return false;
    sock.SendString(fEx->request.commandProtocol + " 200 Connection established\r\n\r\n");
    if (sock.LastError() == 0) CarryTunnel();
    // The tunnel is the loop's now, or has ended: either way the browser's connection is done.
    fEx->request.keepAlive = false;
    querySock->CloseSocket();
    return true;
  }
  // The login is the proxy's: it never goes inside the site's TLS.
  const bool loginInRequest = withLogin && ProxyReadsRequests();
  if (loginInRequest && !fCredentials.empty())
    fEx->request.headers.insert(fEx->request.headers.begin() + 1, fCredentials);
  if (!SendRequestUpstream(login, reused, away)) return false;
  // A Digest nonce the proxy no longer takes: a request that may go twice goes once more with a
  // fresh one (the proxy said the login itself was right).
  if (loginInRequest && fEx->statusCode == 407 && RepeatableRequest()) {
    const TProxyChallenge fresh = ChallengeOfHeaderLines(fEx->answerHeaders);
    if (fresh.Scheme == TProxyScheme::Digest && fresh.Stale) {
      RememberProxyChallenge(UpstreamLoginKey(transport), fresh);
      RemoveHeader(fEx->request.headers, "Proxy-Authorization");
      querySock->CloseSocket();
      if (!PrepareCredentials()) return false;
      if (!fCredentials.empty())
        fEx->request.headers.insert(fEx->request.headers.begin() + 1, fCredentials);
      if (!ConnectUpstream(login, away) || !SendRequestUpstream(login, false, away)) return false;
    }
  }
  if (!JudgeAnswer(login, away)) return false;
  fEx->answerFraming = FrameAnswer(fEx->answerHeaders, fEx->request.method, fEx->statusCode);
  if (fEx->answerFraming.Body == TAnswerBody::Unframed) {
    // Lengths that are no length, or disagree: the answer cannot be framed the way the browser
    // would frame it, so none of it goes on.
    querySock->CloseSocket();
    SendConnectError();
    return false;
  }
  // A body that runs until the site closes ends the browser's connection too; so does a switch
  // to another protocol, and an answer that came while the browser still held its body back.
  if (fEx->answerFraming.ConnectionClose || fEx->answerFraming.Body == TAnswerBody::UntilClose ||
      fEx->statusCode == 101 || fEx->bodyHeldBack)
    fEx->request.keepAlive = false;
  if (fEx->request.keepAlive && fEx->request.commandProtocol != "HTTP/1.1")
    fEx->request.keepAlive = false;
  PrepareAnswerHead();
  sock.SendString(HeadText(fEx->answerHeaders));
  if (sock.LastError() != 0) return false;
  const bool relayed = RelayAnswerBody(store);
  // An answer framed two ways is not trusted to have left the connection where it should be.
  if (fEx->answerFraming.LengthDropped || fEx->statusCode == 101 || fEx->bodyHeldBack)
    querySock->CloseSocket();
  return relayed;
}

void TUpstreamRelay::PrepareAnswerHead() {
  TTextList& head = fEx->answerHeaders;
  // A switch to another protocol keeps its own Connection and Upgrade lines.
  if (fEx->statusCode == 101) return;
  RemoveHopByHop(head);
  // Inside the site's secure connection answered by the proxy, the browser takes the proxy's
  // certificate by an exception for the site alone, which a site's HSTS would forbid; the relay
  // itself verifies the site.
  if (sock.IsTls()) RemoveHeader(head, "Strict-Transport-Security");
  // The proxy's own decision: the browser's connection closes after this answer.
  if (!fEx->request.keepAlive) head.push_back("Connection: close");
}

bool TUpstreamRelay::JudgeAnswer(TUpstreamLoginTicket& login, bool* away) {
  const bool viaProxy = ProxyReadsRequests();
  const int status = fEx->statusCode;
  // A 407, or a 401 that asks for the proxy's login, is the upstream proxy's refusal only when
  // that proxy itself refuses: a site behind it may send either.
  const bool loginAsked = viaProxy && AsksProxyLogin(fEx->answerHeaders, status);
  bool refused = false;
  if (viaProxy) {
    refused = loginAsked && UpstreamRefusesLogin();
    // Any other answer came through the proxy: it took the login.
    login.Answered(refused ? 407 : (status == 407 ? 200 : status));
  }
  if (refused) {
    querySock->CloseSocket();
    const TNetTrouble trouble = RelayTrouble(LoginFailure(), 407);
    ReportRelayTrouble(trouble);
    if (away) {
      *away = true;
      return false;
    }
    SendTroublePage(trouble);
    return false;
  }
  if (status == 407) {
    // A site's 407 is never passed on either: the browser would take it for a login request of
    // its own proxy (ours) and ask the player for a password on the site's word.
    querySock->CloseSocket();
    const TNetTrouble trouble = RelayTrouble(TNetFailure::SiteError, 407);
    ReportRelayTrouble(trouble);
    SendTroublePage(trouble);
    return false;
  }
  if (fEx->statusCode >= 500) {
    const bool gateway = fEx->statusCode == 502 || fEx->statusCode == 503 || fEx->statusCode == 504;
    ReportRelayTrouble(RelayTrouble(
        viaProxy && gateway ? TNetFailure::SiteUnreachableViaProxy : TNetFailure::SiteError,
        fEx->statusCode));
    if (away && gateway) {
      // The mirror answers instead; the body of this answer is not read.
      querySock->CloseSocket();
      *away = true;
      return false;
    }
  }
  return true;
}

bool TUpstreamRelay::RelayAnswerBody(TBodyStore* store) {
  switch (fEx->answerFraming.Body) {
    case TAnswerBody::None:
    case TAnswerBody::Unframed:
      return true;
    case TAnswerBody::Length:
      if ((!store || store->Dropped()) && fEx->answerFraming.Length >= kSpliceFrom)
        return RelayBodyToBrowser(fEx->answerFraming.Length);
      return RelaySock(*querySock, sock, store, fEx->answerFraming.Length);
    case TAnswerBody::Chunked:
      // A chunked body cut off before its last chunk must not be kept as the file, and leaves
      // both connections out of step: they end.
      if (RelayChunks(*querySock, sock, store)) return true;
      if (store) store->Clear();
      return false;
    case TAnswerBody::UntilClose:
      // The body runs until the site closes the connection; none of it is stored. However it
      // ends, the browser's connection ends with it.
      RelayBodyToBrowser(-1);
      return true;
  }
  return true;
}

bool TUpstreamRelay::RelayBodyToBrowser(int64_t size) {
  TRelayPipe relayPipe;
  if (!relayPipe.Ok()) {
    // No pipe (the process is short of descriptors): the body is copied here, as a small one.
    if (size >= 0) return RelaySock(*querySock, sock, nullptr, size);
    for (;;) {
      const std::string piece = querySock->RecvPacket(fWaits.SocketMs);
      if (querySock->LastError() != 0) return true;
      sock.SendString(piece);
      if (sock.LastError() != 0) return false;
    }
  }
  TSigPipeHeld heldBack;
  // From this moment on (0: never) the rest goes to the tunnel loop; a secure connection's
  // bytes have to pass through TLS here.
  const bool plain = !sock.IsTls() && !querySock->IsTls();
  const int64_t carryAt = fTunnels && plain ? SteadyNowMs() + kBodyInWorkerMs : 0;
  while (size != 0) {
    const int64_t piece = size > 0 ? std::min(size, kRelayPieceSize) : kRelayPieceSize;
    const bool mayCarry = carryAt > 0 && fTunnels->HasRoomForBody();
    std::size_t inPipe = 0;
    const ssize_t n = querySock->SpliceTo(sock, relayPipe.Fds(), static_cast<std::size_t>(piece),
                                          mayCarry ? &inPipe : nullptr, carryAt);
    if (n > 0) {
      if (size > 0) size -= n;
      // A browser that has not taken the piece by then leaves it in the pipe for the loop.
      if (inPipe > 0) return CarryBody(relayPipe, inPipe, size);
      if (mayCarry && size != 0 && SteadyNowMs() >= carryAt && querySock->LineBufferSize() == 0)
        return CarryBody(relayPipe, 0, size);
      continue;
    }
    // The site closed: the end of a body that runs until then, or one cut short.
    if (n == 0) return size < 0;
    if (querySock->LastError() != 0 || sock.LastError() != 0) return false;
    // Nothing has come yet: the worker waits until the moment, the loop after it.
    if (mayCarry) {
      const int64_t wait = carryAt - SteadyNowMs();
      if (wait > 0 && querySock->CanRead(static_cast<int>(wait))) continue;
      if (querySock->LastError() != 0) return false;
      return CarryBody(relayPipe, 0, size);
    }
    if (!querySock->CanRead(fWaits.SocketMs)) return false;
  }
  return true;
}

bool TUpstreamRelay::CarryBody(TRelayPipe& relayPipe, std::size_t inPipe, int64_t left) {
  // What the browser sent meanwhile (a next request) goes with its connection, which ends after
  // the body; nothing of the site's is buffered here (the pieces above take the buffer first).
  std::string unread;
  const int client = sock.ReleaseSocket(unread);
  const int upstream = querySock->ReleaseSocket(unread);
  fEx->request.keepAlive = false;
  const bool carried =
      fTunnels->AdoptBody(client, upstream, relayPipe.Fds(), inPipe, left, fWaits.SocketMs);
  relayPipe.Release();
  return carried;
}

bool TUpstreamRelay::RelayChunks(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store) {
  for (;;) {
    std::string line;
    for (;;) {
      line = from.RecvString(fWaits.SocketMs);
      if (from.LastError() != 0) return false;
      to.SendString(line + "\r\n");
      if (!line.empty()) break;
    }
    const int64_t size = ChunkSize(line);
    if (size < 0) return false;
    if (size == 0) {
      TTextList trailer;
      THeadBudget budget;
      if (ReadHead(from, THeadKind::Lines, SteadyNowMs() + fWaits.HeadMs, budget, trailer) !=
          THeadRead::Whole)
        return false;
      to.SendString(HeadText(trailer));
      return true;
    }
    if (!RelaySock(from, to, store, size)) return false;
  }
}

bool TUpstreamRelay::RelaySock(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store,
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
        if (!from.CanRead(fWaits.SocketMs)) return false;
      }
      return true;
    }
  }
  while (size > 0) {
    int64_t piece = size > kRelayPieceSize ? kRelayPieceSize : size;
    std::string data = from.RecvBufferStr(static_cast<size_t>(piece), fWaits.SocketMs);
    if (from.LastError() != 0) return false;
    if (store) store->Add(data);
    to.SendString(data);
    if (to.LastError() != 0) return false;
    size -= piece;
  }
  return true;
}

bool TUpstreamRelay::AskProxyChallenge(TProxyChallenge& challenge) {
  // A HEAD of the site's root without a login: a proxy that wants one answers 407 naming the
  // schemes it takes, before any password goes to it (one that does not passes the HEAD on).
  challenge = TProxyChallenge{};
  TTextList head;
  if (!AskUpstreamItself(LoginQuestion(""), head)) return false;
  std::string protocol;
  int code = 0;
  SplitStatusLine(head[0], protocol, code);
  if (AsksProxyLogin(head, code)) challenge = ChallengeOfHeaderLines(head);
  return true;
}

std::string TUpstreamRelay::ProxyCredentialsLine(const std::string& method,
                                                 const std::string& target) {
  const TTransportSettings& transport = fEx->request.transport;
  const TUpstreamLoginKey key = UpstreamLoginKey(transport);
  TProxyChallenge challenge;
  uint32_t count = 0;
  if (!NextProxyChallenge(key, challenge, count)) {
    // A proxy that could not be asked is asked again next time.
    if (AskProxyChallenge(challenge)) {
      RememberProxyChallenge(key, challenge);
      NextProxyChallenge(key, challenge, count);
    }
  }
  fUnsupportedScheme = challenge.Scheme == TProxyScheme::Unsupported ? challenge.Offered : "";
  const std::string value =
      ProxyAuthorization(challenge, transport.ProxyUserName, transport.ProxyPassword, method,
                         target, count, NewClientNonce());
  return value.empty() ? std::string() : "Proxy-Authorization: " + value;
}

bool TUpstreamRelay::AskUpstreamItself(const std::string& request, TTextList& head) {
  TTCPBlockSocket ask;
  ask.ConvertLineEnd = true;
  ask.MaxLineLength = kProxyMaxLineLength;
  ask.SendTimeout = fWaits.SocketMs;
  ask.ConnectionTimeout = fWaits.ConnectMs;
  ask.Connect(UpstreamHost(), UpstreamPort());
  if (ask.LastError() != 0) return false;
  ask.SendString(request);
  THeadBudget budget;
  return ask.LastError() == 0 && ask.ReadMore(fWaits.SocketMs) &&
         ReadHead(ask, THeadKind::Answer, SteadyNowMs() + fWaits.HeadMs, budget, head) ==
             THeadRead::Whole;
}

std::string TUpstreamRelay::LoginQuestion(const std::string& credentials) const {
  // Proxies check the login before anything else; a HEAD is safe wherever it goes on to.
  const std::string authority = fEx->request.host + ":" + fEx->request.port;
  std::string ask = "HEAD http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!credentials.empty()) ask += credentials + "\r\n";
  return ask + "Connection: close\r\n\r\n";
}

bool TUpstreamRelay::UpstreamRefusesLogin() {
  // The same question with the login the refused request carried, on a connection of its own:
  // a 407 now is the proxy's own refusal, not a site's answer passed on.
  std::string credentials;
  if (fEx->request.transport.UseProxyAuth) {
    const std::string authority = fEx->request.host + ":" + fEx->request.port;
    credentials = ProxyCredentialsLine("HEAD", "http://" + authority + "/");
  }
  TTextList head;
  if (!AskUpstreamItself(LoginQuestion(credentials), head)) return false;
  std::string protocol;
  int code = 0;
  SplitStatusLine(head[0], protocol, code);
  return AsksProxyLogin(head, code);
}

bool TUpstreamRelay::OpenProxyTunnel(TUpstreamLoginTicket& login) {
  std::string target = fEx->request.host + ":" + fEx->request.port;
  std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!fCredentials.empty()) ask += fCredentials + "\r\n";
  ask += "\r\n";
  querySock->SendString(ask);
  TTextList head;
  THeadBudget budget;
  bool ok = !querySock->Unread().empty() || querySock->ReadMore(fWaits.SocketMs);
  const bool silent = !ok && querySock->LastError() == kSockErrTimedOut;
  if (ok)
    ok = ReadHead(*querySock, THeadKind::Answer, SteadyNowMs() + fWaits.HeadMs, budget, head) ==
         THeadRead::Whole;
  const std::string status = head.empty() ? std::string() : head[0];
  std::string protocol;
  int code = 0;
  SplitStatusLine(status, protocol, code);
  const bool answered = status.starts_with("HTTP/");
  // The answer to CONNECT is the proxy's own: a 407, or a 401 asking for the proxy's login
  // (as some proxies send), is its refusal.
  const bool refused = answered && AsksProxyLogin(head, code);
  login.Answered(answered ? (refused ? 407 : code) : 0);
  if (ok && answered && code / 100 == 2) return true;
  if (refused) {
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

void TUpstreamRelay::RelayTunnel(TTCPBlockSocket& client, TTCPBlockSocket& upstream) {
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
    if (!TTCPBlockSocket::CanReadEither(client, upstream, fWaits.SocketMs, clientReady,
                                        upstreamReady))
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
