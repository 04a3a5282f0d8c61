// Logins at the upstream proxy, shared by everything in the process that goes through it (the
// local proxy's relay, the updater's loaders, the statistics request). A proxy that refuses a
// name and password answers 407; proxies lock an account after a few such answers, so the
// client sends refused credentials never again until the connection settings change, and while
// it does not yet know whether the proxy takes a login, only one request at a time tries it.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "net/Transport.h"

namespace velm {

// What identifies one login: the proxy's address and port and the credentials sent to it.
using TUpstreamLoginKey = std::tuple<std::string, int32_t, bool, std::string, std::string>;
TUpstreamLoginKey UpstreamLoginKey(const TTransportSettings& settings);

// One request's passage through the upstream proxy. Move-only; a ticket dropped without an
// answer (the proxy could not be reached, or said nothing) leaves the login as unknown as before.
class TUpstreamLoginTicket {
 public:
  TUpstreamLoginTicket() = default;
  ~TUpstreamLoginTicket();
  TUpstreamLoginTicket(TUpstreamLoginTicket&& other) noexcept;
  TUpstreamLoginTicket& operator=(TUpstreamLoginTicket&& other) noexcept;
  TUpstreamLoginTicket(const TUpstreamLoginTicket&) = delete;
  TUpstreamLoginTicket& operator=(const TUpstreamLoginTicket&) = delete;

  // The proxy has refused this login before: the request must not be sent.
  bool Refused() const { return fRefused; }
  // The status code of the proxy's answer (0: none came). 407 marks the login refused; any
  // other answer marks it accepted.
  void Answered(int statusCode);

 private:
  friend TUpstreamLoginTicket AdmitUpstreamLogin(const TTransportSettings&, int);
  friend bool TryAdmitUpstreamLogin(const TTransportSettings&, TUpstreamLoginTicket&);
  TUpstreamLoginKey fKey;
  bool fActive = false;
  bool fProbe = false;
  bool fRefused = false;
};

// Asked before a request goes to the upstream proxy of settings. While nobody knows yet whether
// the proxy takes this login, the first request goes ahead alone and the others wait for its
// answer, up to waitMs, after which they go too.
TUpstreamLoginTicket AdmitUpstreamLogin(const TTransportSettings& settings, int waitMs);
// The same without waiting, for a thread that drives several requests at once: false while
// another request is trying the login (ask again later); otherwise true with ticket set as
// AdmitUpstreamLogin would give it.
bool TryAdmitUpstreamLogin(const TTransportSettings& settings, TUpstreamLoginTicket& ticket);

// Called on the thread that saw the answer, once for each login the proxy refused.
void SetLoginRefusedHandler(std::function<void()> handler);
// True once for each refusal not yet offered to the player, while its settings are still the
// current ones (after a change there is nothing left to offer).
bool TakeLoginRefusedOffer();
// Rejected requests seen since the start (or the last reset).
int UpstreamLoginRejections();
// Forgets every login and a pending offer (tests, the end of the process).
void ResetUpstreamLogins();

}  // namespace velm
