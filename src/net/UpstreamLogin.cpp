#include "net/UpstreamLogin.h"

#include "net/ProxyChallenge.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace velm {
namespace {

enum class TLoginState { Unknown, Probing, Accepted, Refused };

// Logins kept; settings change by hand only, so this is never reached in earnest. Past it the
// logins that were not refused are forgotten (refused ones must stay refused).
constexpr size_t kMaxLogins = 64;

std::mutex gMutex;
std::condition_variable gChanged;
std::map<TUpstreamLoginKey, TLoginState> gLogins;
std::optional<TUpstreamLoginKey> gOffer;
int gRejections = 0;

std::mutex gHandlerMutex;
std::function<void()> gHandler;

void ForgetAllButRefused() {
  std::erase_if(gLogins, [](const auto& entry) { return entry.second != TLoginState::Refused; });
}

}  // namespace

TUpstreamLoginKey UpstreamLoginKey(const TTransportSettings& s) {
  if (!s.UseProxyAuth) return {s.ProxyAddress, s.ProxyPort, false, {}, {}};
  return {s.ProxyAddress, s.ProxyPort, true, s.ProxyUserName, s.ProxyPassword};
}

TUpstreamLoginTicket::~TUpstreamLoginTicket() {
  if (fActive) Answered(0);
}

TUpstreamLoginTicket::TUpstreamLoginTicket(TUpstreamLoginTicket&& other) noexcept {
  *this = std::move(other);
}

TUpstreamLoginTicket& TUpstreamLoginTicket::operator=(TUpstreamLoginTicket&& other) noexcept {
  if (this != &other) {
    if (fActive) Answered(0);
    fKey = std::move(other.fKey);
    fActive = other.fActive;
    fProbe = other.fProbe;
    fRefused = other.fRefused;
    other.fActive = false;
  }
  return *this;
}

void TUpstreamLoginTicket::Answered(int statusCode) {
  if (!fActive) return;
  fActive = false;
  bool refusedNow = false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    TLoginState& state = gLogins[fKey];
    if (statusCode == 407) {
      ++gRejections;
      if (state != TLoginState::Refused) {
        state = TLoginState::Refused;
        gOffer = fKey;
        refusedNow = true;
      }
    } else if (statusCode > 0) {
      // An answer that was on its way when another request was refused does not undo that.
      if (state != TLoginState::Refused) state = TLoginState::Accepted;
    } else if (fProbe && state == TLoginState::Probing) {
      state = TLoginState::Unknown;  // the next request tries
    }
  }
  gChanged.notify_all();
  if (refusedNow) {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    if (gHandler) gHandler();
  }
}

namespace {

// What a ticket for a login in the given state may do; false while another request tries it.
bool Decide(TLoginState& state, bool& refused, bool& active, bool& probe) {
  switch (state) {
    case TLoginState::Refused:
      refused = true;
      return true;
    case TLoginState::Accepted:
      active = true;
      return true;
    case TLoginState::Unknown:
      state = TLoginState::Probing;
      active = probe = true;
      return true;
    case TLoginState::Probing:
      break;
  }
  return false;
}

}  // namespace

TUpstreamLoginTicket AdmitUpstreamLogin(const TTransportSettings& settings, int waitMs) {
  TUpstreamLoginTicket ticket;
  ticket.fKey = UpstreamLoginKey(settings);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock<std::mutex> lock(gMutex);
  if (gLogins.size() >= kMaxLogins && !gLogins.contains(ticket.fKey)) ForgetAllButRefused();
  for (;;) {
    if (Decide(gLogins[ticket.fKey], ticket.fRefused, ticket.fActive, ticket.fProbe)) return ticket;
    if (gChanged.wait_until(lock, deadline) == std::cv_status::timeout &&
        gLogins[ticket.fKey] == TLoginState::Probing) {
      // The first request hangs; a proxy that does not answer refuses nobody.
      ticket.fActive = true;
      return ticket;
    }
  }
}

bool TryAdmitUpstreamLogin(const TTransportSettings& settings, TUpstreamLoginTicket& ticket) {
  TUpstreamLoginTicket fresh;
  fresh.fKey = UpstreamLoginKey(settings);
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLogins.size() >= kMaxLogins && !gLogins.contains(fresh.fKey)) ForgetAllButRefused();
    if (!Decide(gLogins[fresh.fKey], fresh.fRefused, fresh.fActive, fresh.fProbe)) return false;
  }
  // Outside the lock: replacing a ticket still under way answers for it.
  ticket = std::move(fresh);
  return true;
}

void SetLoginRefusedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  gHandler = std::move(handler);
}

bool TakeLoginRefusedOffer() {
  const TTransportSettings current = TransportSettings();
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gOffer) return false;
  const bool stillCurrent = current.UseProxy && *gOffer == UpstreamLoginKey(current);
  gOffer.reset();
  return stillCurrent;
}

int UpstreamLoginRejections() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRejections;
}

void ResetUpstreamLogins() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gLogins.clear();
    gOffer.reset();
    gRejections = 0;
  }
  ForgetProxyChallenges();
  gChanged.notify_all();
}

}  // namespace velm
