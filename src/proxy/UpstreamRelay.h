// Relaying a request to the site (or the upstream proxy) and its answer back to the browser. The
// relay owns the upstream connection of one browser connection and reuses it for the requests
// to the same host and port; the answer passes unchanged but for the lines that concern only the
// connection it came on (the proxy says itself whether the browser's connection goes on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/NetTrouble.h"
#include "net/ProxyChallenge.h"
#include "platform/TCPBlockSocket.h"
#include "proxy/AnswerHead.h"
#include "proxy/BodyStore.h"
#include "proxy/Exchange.h"

namespace velm {

class TDebug;
class TRelayPipe;
class TTunnelLoop;
class TUpstreamLoginTicket;

// Whether an answer head with status code asks for the proxy's login: a 407, or a 401 with
// Proxy-Authenticate lines (as some proxies send).
bool AsksProxyLogin(const TTextList& head, int code);

class TUpstreamRelay {
 public:
  // browser: the browser's connection, for the answer; ownPort: the proxy's listening port (0:
  // none), never connected to; log: where the proxy's own error answers are noted.
  // tunnels: the loop that carries CONNECT tunnels once open (none: the relay carries them
  // itself, with the time-out, as tests of the relay alone do).
  TUpstreamRelay(TTCPBlockSocket& browser, const TProxyWaits& waits, int ownPort, TDebug* log,
                 TTunnelLoop* tunnels = nullptr);
  TUpstreamRelay(const TUpstreamRelay&) = delete;
  TUpstreamRelay& operator=(const TUpstreamRelay&) = delete;

  // Relays the exchange's request and its answer. store, when given, keeps the answer's body
  // (a miss of the mirror). With mirrorStandsIn, a site that cannot be reached (no connection, a
  // refused login, no answer, a 502, 503 or 504) gets no answer here: LeftToMirror, and nothing
  // went to the browser.
  TRelayOutcome Relay(TExchange& exchange, TBodyStore* store, bool mirrorStandsIn);
  // The proxy's own error page with status, for a request it does not pass on; cause is shown
  // (escaped) on the page.
  void SendRefusal(int status, const std::string& cause);

  // The upstream connection kept between two requests of the browser's connection.
  void AdoptUpstream(int socket, std::string host, std::string port, int answers);
  // Lets go of an idle upstream connection that holds nothing unread (kInvalidSocket when there
  // is none), with the host and port it serves and the answers it carried.
  int ReleaseUpstream(std::string& host, std::string& port, int& answers);
  TTCPBlockSocket& Upstream() { return *querySock; }

 private:
  friend class TProxyTestAccess;

  bool RunStages(TBodyStore* store, bool* away);
  // Whether the open upstream connection may carry this request; reused tells it has before.
  void ChooseUpstreamConnection(bool& reused);
  bool AdmitLogin(TUpstreamLoginTicket& login, bool* away);
  // Connects to the site or the upstream proxy; for an https address through the upstream
  // proxy it also asks that proxy for a tunnel to the site (login's answer noted), and in every
  // case an https address then gets its TLS.
  bool ConnectUpstream(TUpstreamLoginTicket& login, bool* away);
  // An https address goes to the site itself in TLS (UpstreamTls.cpp): the connection is
  // verified for the host against the system's trust; one that does not verify gets the proxy's
  // page naming the cause (or is left to the mirror). Through an upstream proxy the TLS runs
  // inside a CONNECT tunnel of that proxy: the proxy never reads the site's requests, and the
  // site is verified here as without it.
  bool WantsTlsUpstream() const;
  bool SecureUpstream(bool* away);
  // The upstream proxy reads the requests themselves (plain http through it): its 407 and its
  // gateway errors then come as answers to them. False without one, and for an https address,
  // whose answers come from the site inside the TLS.
  bool ProxyReadsRequests() const;
  // Sends the request head (and body) upstream and reads the answer's heads: interim answers go
  // to the browser as they come, the final answer's head lands in the answer fields. A GET or
  // HEAD whose kept-alive connection fails before any answer byte goes once more on a new
  // connection.
  bool SendRequestUpstream(TUpstreamLoginTicket& login, bool reused, bool* away);
  // The body after the head, and the answer heads: with Expect: 100-continue the body waits
  // for the site's 100 (or for the browser, should it send it unasked).
  TAnswerRead SendBodyAndReadAnswer(TAnswerBudget& budget, bool& bodyFailed);
  bool SendRequestBody();
  // A 407 of the upstream proxy never reaches the browser; a gateway failure may leave the
  // answer to the mirror. False when the relay ends here.
  bool JudgeAnswer(TUpstreamLoginTicket& login, bool* away);
  // Asks the upstream proxy again, with the login, whether it refuses it: true when it does.
  bool UpstreamRefusesLogin();
  // The request that asks the upstream proxy about its login, with credentials ("" for none).
  std::string LoginQuestion(const std::string& credentials) const;
  // The answer's hop-by-hop lines are taken out; the proxy's own Connection line goes in.
  void PrepareAnswerHead();
  bool RelayAnswerBody(TBodyStore* store);
  bool RelaySock(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store, int64_t size);
  // An answer's body that is not stored (size bytes, or until the site closes when size < 0),
  // socket to socket; once it has run for kBodyInWorkerMs the rest goes to the tunnel loop.
  bool RelayBodyToBrowser(int64_t size);
  // Hands both connections and the pipe (holding inPipe bytes of the body) to the tunnel loop,
  // left bytes still to come from the site (-1: until it closes); the browser's connection ends
  // after the body.
  bool CarryBody(TRelayPipe& relayPipe, std::size_t inPipe, int64_t left);
  // False when the chunked body did not end with its last chunk and trailer.
  bool RelayChunks(TTCPBlockSocket& from, TTCPBlockSocket& to, TBodyStore* store);
  void RelayTunnel(TTCPBlockSocket& client, TTCPBlockSocket& upstream);
  // Hands the open tunnel to the tunnel loop, or carries it here without one.
  void CarryTunnel();
  // The browser's address as text (for the tunnels' ceiling per address).
  std::string BrowserAddress() const;
  bool OpenProxyTunnel(TUpstreamLoginTicket& login);
  // The credentials line for the upstream proxy in the scheme it asked for (learnt once per
  // login by asking the proxy itself); empty when it wants none, or only schemes the client
  // does not speak (fUnsupportedScheme then names them).
  std::string ProxyCredentialsLine(const std::string& method, const std::string& target);
  // False when the proxy could not be asked.
  bool AskProxyChallenge(TProxyChallenge& challenge);
  // The credentials line of this request into fCredentials; false (with the proxy's page sent)
  // when the proxy takes only schemes the client does not speak.
  bool PrepareCredentials();
  bool RepeatableRequest() const;
  // Sends request to the upstream proxy on a connection of its own and reads the answer's head.
  bool AskUpstreamItself(const std::string& request, TTextList& head);
  std::string UpstreamHost() const;
  std::string UpstreamPort() const;
  void SendConnectError();
  TNetTrouble RelayTrouble(TNetFailure kind, int status = 0) const;
  TNetFailure LoginFailure() const;
  // Our own page naming the cause, in place of an answer the browser must not see (an
  // upstream 407 would be taken for a login request of the browser's own proxy).
  void SendTroublePage(const TNetTrouble& trouble, int status = 502);
  void NoteOnce(const std::string& line);

  TTCPBlockSocket& sock;                       // the browser's connection
  std::unique_ptr<TTCPBlockSocket> querySock;  // the upstream connection, kept across requests
  const TProxyWaits fWaits;
  const int fOwnPort;
  TDebug* fLog;
  TTunnelLoop* fTunnels;
  // The exchange being relayed.
  TExchange* fEx = nullptr;
  // The proxy's own page went to the browser during this relay.
  bool fAnswered = false;
  // The schemes the upstream proxy offered when the client speaks none of them.
  std::string fUnsupportedScheme;
  // The Proxy-Authorization line of the request being relayed ("" for none).
  std::string fCredentials;
  // The host and port the open upstream connection was made for.
  std::string lastHost, lastPort;
  // Answers that came on the open upstream connection; above 0 it is a kept-alive one.
  int upstreamAnswers = 0;
};

}  // namespace velm
