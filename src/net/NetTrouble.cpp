/*
 * Turns a TNetTrouble into one client-text sentence and keeps repeats out. LogNetTrouble writes
 * each distinct text to the debug log at most once a minute. ReportRelayTrouble does the same and
 * also passes the text to the installed handler, under a separate once-a-minute memory. Both
 * memories and the handler share one mutex, and ResetNetTroubleLog empties the memories.
 */
#include "net/NetTrouble.h"

#include <chrono>
#include <map>
#include <mutex>

#include "common/Debug.h"
#include "platform/Encoding.h"

namespace velm {
namespace {

using TClock = std::chrono::steady_clock;

// The same cause is told once within this time.
constexpr auto kRepeatAfter = std::chrono::seconds(60);
// Causes remembered; past it the memory starts afresh (a few lines more at most).
constexpr size_t kMaxRemembered = 256;

// Where the player changes the connection settings.
constexpr const char* kWhereToFix = "в окне «Настройка соединения» (меню «Файл»)";

std::mutex gMutex;
// gLogged serves the debug log and gHandled the relay handler, so a text already logged can still
// reach the handler once.
std::map<std::string, TClock::time_point> gLogged, gHandled;
std::function<void(const std::string&)> gHandler;

// True when text was not told within the last minute (and remembers it now).
bool FirstInAMinute(std::map<std::string, TClock::time_point>& told, const std::string& text) {
  const TClock::time_point now = TClock::now();
  auto it = told.find(text);
  // Example: a text told at 0 s returns false at 30 s and true at 61 s, because a suppressed
  // repeat does not move its stored time.
  if (it != told.end() && now - it->second < kRepeatAfter) return false;
  // At 256 remembered texts all of them are forgotten at once, so a few recent ones may be told
  // again early.
  if (told.size() >= kMaxRemembered) told.clear();
  told[text] = now;
  return true;
}

}  // namespace

// Six kinds blame the proxy; SiteUnreachableViaProxy is not among them, since there the proxy
// answered and only the site was out of reach.
bool TNetTrouble::IsProxyCause() const {
  switch (Kind) {
    case TNetFailure::LoginRefused:
    case TNetFailure::LoginRequired:
    case TNetFailure::ProxyUnreachable:
    case TNetFailure::ProxySilent:
    case TNetFailure::ProxyBroken:
    case TNetFailure::LoginSchemeUnsupported:
      return true;
    default:
      return false;
  }
}

// None gives the empty text, which LogNetTrouble and ReportRelayTrouble take as nothing to report;
// a Kind outside the cases also ends empty after the switch.
std::string TNetTrouble::Text() const {
  const std::string proxy = Ansi("прокси-сервер ") + Proxy;
  const std::string site = Ansi("сайт ") + Site;
  const std::string status = std::to_string(Status);
  switch (Kind) {
    case TNetFailure::None:
      return {};
    case TNetFailure::LoginRefused:
      return proxy + Ansi(" отклонил имя пользователя или пароль (ответ 407); исправьте их ") +
             Ansi(kWhereToFix);
    case TNetFailure::LoginRequired:
      return proxy + Ansi(" требует имя пользователя и пароль (ответ 407); укажите их ") +
             Ansi(kWhereToFix);
    case TNetFailure::ProxyUnreachable:
      return proxy + Ansi(" недоступен: соединение не установлено");
    case TNetFailure::ProxySilent:
      return proxy + Ansi(" не отвечает");
    case TNetFailure::ProxyBroken:
      return Ansi("прокси-сервер ") + Proxy + Ansi(" прервал соединение, не дав ответа");
    case TNetFailure::SiteUnreachable:
      return site + Ansi(" недоступен: соединение не установлено");
    case TNetFailure::SiteSilent:
      return site + Ansi(" не отвечает");
    case TNetFailure::SiteBroken:
      return site + Ansi(" прервал соединение, не дав ответа");
    case TNetFailure::SiteUnreachableViaProxy:
      return site + Ansi(" недоступен: прокси-сервер ") + Proxy +
             Ansi(" не смог с ним связаться (ответ ") + status + ")";
    case TNetFailure::SiteError:
      return site + Ansi(" ответил ошибкой ") + status;
    case TNetFailure::LoginSchemeUnsupported:
      return proxy + Ansi(" требует вход по схеме ") + Scheme +
             Ansi(
                 ", которую клиент не поддерживает (только Basic и Digest); пароль ему не "
                 "отправлен");
    case TNetFailure::SiteNotTrusted:
      return site + Ansi(" не подтвердил подлинность по защищённому соединению (TLS): ") + Cause;
    case TNetFailure::SiteHeadRefused:
      return site +
             Ansi(
                 " прислал заголовок ответа, который нельзя принять (слишком длинный или не HTTP)");
  }
  return {};
}

// Example: ("h", "80") and ("h", "") both give "h", while ("h", "443") gives "h:443".
std::string SiteLabel(const std::string& host, const std::string& port) {
  return port.empty() || port == "80" ? host : host + ":" + port;
}

std::string SiteLabelOfUrl(const std::string& url) {
  std::string rest = url;
  size_t scheme = rest.find("://");
  std::string defaultPort = "80";
  if (scheme != std::string::npos) {
    if (SameText(rest.substr(0, scheme), "https")) defaultPort = "443";
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return SiteLabel(rest, defaultPort);
  return SiteLabel(rest.substr(0, colon), rest.substr(colon + 1));
}

void LogNetTrouble(const TNetTrouble& trouble) {
  const std::string text = trouble.Text();
  if (text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!FirstInAMinute(gLogged, text)) return;
  }
  // gMutex is already released here, so the log call runs outside it.
  if (Debug) Debug->LogError(text, true);
}

void ReportRelayTrouble(const TNetTrouble& trouble) {
  LogNetTrouble(trouble);
  const std::string text = trouble.Text();
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  // The handler runs with gMutex held, so it must not call any function here that takes the same
  // mutex.
  if (gHandler && FirstInAMinute(gHandled, text)) gHandler(text);
}

void SetRelayTroubleHandler(std::function<void(const std::string& text)> handler) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHandler = std::move(handler);
}

void ResetNetTroubleLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLogged.clear();
  gHandled.clear();
}

}  // namespace velm
