/*
 * Keeps the process's one copy of the transport settings behind a mutex, so readers get a whole
 * copy and writers replace all six fields at once. LoadTransportSettings first reads the current
 * user's system proxy from the registry, then lets each INI key override the value that proxy
 * supplies. SaveTransportSettings writes the current copy back, and FinalizeTransport returns the
 * settings to their defaults and forgets every upstream login.
 */
#include "net/Transport.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "common/IniKeys.h"
#include "net/UpstreamLogin.h"
#include "platform/Encoding.h"
#include "platform/Registry.h"

namespace velm {
namespace {

// Guards gSettings; every read and write of it goes through TransportSettings or
// SetTransportSettings.
std::mutex gSettingsMutex;
TTransportSettings gSettings;

// Whole-text decimal integer with an optional sign, as the INI and registry texts carry them.
bool TryParseInt(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading blanks, so " 8080" parses; ERANGE and the int32 bounds both reject
  // out-of-range values, and *end must be the terminator, so "80x" fails.
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

TTransportSettings TransportSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gSettings;
}

void SetTransportSettings(const TTransportSettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gSettings = settings;
}

bool ExtractBetween(const std::string& s, const std::string& startMarker,
                    const std::string& endMarker, std::string& r) {
  size_t start = s.find(startMarker);
  if (start == std::string::npos) return false;
  start += startMarker.size();
  size_t end = s.find(endMarker, start);
  // With no endMarker after start, the rest of s is taken. S and R may be the same string, because
  // the substring is built before it is assigned.
  r = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

void ReadSystemProxy(std::string& address, int32_t& port, bool& enabled) {
  address.clear();
  port = 80;
  enabled = false;
  IRegistry& registry = Registry();
  TRegValue value;
  std::string s;
  if (registry.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyServer", value) &&
      value.Kind == TRegValue::TKind::String)
    s = LowerCase(value.Text);
  // From "http=host:8080;https=..." this keeps "host:8080"; a value with no "http=" part stays
  // whole.
  ExtractBetween(s, "http=", ";", s);
  if (!s.empty()) {
    size_t p = s.find(':');
    address = s.substr(0, p);
    // No colon, or a port text that is not a whole int32, gives 80; for example "host:abc" keeps
    // the address "host" with port 80.
    if (p == std::string::npos || !TryParseInt(s.substr(p + 1), port)) port = 80;
    enabled = true;
  }
  // A ProxyEnable value overrides the guess from ProxyServer; without one, a non-empty ProxyServer
  // alone turns the proxy on.
  if (registry.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, "ProxyEnable", value)) {
    switch (value.Kind) {
      case TRegValue::TKind::String: {
        const std::string v = " " + LowerCase(value.Text) + " ";
        enabled = true;
        // Text in neither list, such as "maybe", leaves the proxy on.
        if (std::string(" yes true t enabled 1 ").find(v) != std::string::npos)
          enabled = true;
        else if (std::string(" no false f none disabled 0 ").find(v) != std::string::npos)
          enabled = false;
        break;
      }
      case TRegValue::TKind::DWord:
        enabled = value.DWord != 0;
        break;
      case TRegValue::TKind::Binary:
        // An empty binary value has no first byte to say "on".
        enabled = !value.Bytes.empty() && value.Bytes[0] != 0;
        break;
    }
  }
}

bool ReadSystemProxyCredentials(std::string& user, std::string& password) {
  IRegistry& registry = Registry();
  TRegValue u, p;
  bool found = false;
  if (registry.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, kSystemProxyUserValue, u) &&
      u.Kind == TRegValue::TKind::String) {
    user = u.Text;
    found = true;
  }
  if (registry.ReadValue(TRegRoot::CurrentUser, kInternetSettingsKey, kSystemProxyPasswordValue,
                         p) &&
      p.Kind == TRegValue::TKind::String) {
    password = p.Text;
    found = true;
  }
  // Either value alone makes this true; an output whose value is absent keeps what it held.
  return found;
}

void LoadTransportSettings() {
  std::string systemAddress;
  int32_t systemPort = 80;
  bool systemEnabled = false;
  std::string systemUser, systemPassword;
  bool systemAuth = false;
  // The system proxy is read first so that its values serve as the defaults of the INI reads
  // below.
  try {
    ReadSystemProxy(systemAddress, systemPort, systemEnabled);
    systemAuth = ReadSystemProxyCredentials(systemUser, systemPassword);
  } catch (const std::exception&) {
    // The system proxy only supplies defaults; whatever was read so far stays.
  }
  std::unique_ptr<TIniFile> ini = GetIniFile();
  TTransportSettings s;
  s.UseProxy = ReadSetting(*ini, key::UseProxy, systemEnabled);
  s.ProxyAddress = ReadSetting(*ini, key::ProxyAddress, systemAddress);
  s.ProxyPort = ReadSetting(*ini, key::ProxyPort, systemPort);
  // A name and password that come with the system proxy are meant to be sent to it.
  s.UseProxyAuth = ReadSetting(*ini, key::UseProxyAuth, systemAuth);
  s.ProxyUserName = ReadSetting(*ini, key::ProxyUserName, systemUser);
  s.ProxyPassword = ReadSetting(*ini, key::ProxyPassword, systemPassword);
  SetTransportSettings(s);
}

bool SaveTransportSettings() {
  const TTransportSettings s = TransportSettings();
  std::unique_ptr<TIniFile> ini = GetIniFile();
  // Each write runs before "&& ok", so a failed write does not stop the rest; the result is false
  // if any write failed.
  bool ok = WriteSetting(*ini, key::UseProxy, s.UseProxy);
  ok = WriteSetting(*ini, key::ProxyAddress, s.ProxyAddress) && ok;
  ok = WriteSetting(*ini, key::ProxyPort, s.ProxyPort) && ok;
  ok = WriteSetting(*ini, key::UseProxyAuth, s.UseProxyAuth) && ok;
  ok = WriteSetting(*ini, key::ProxyUserName, s.ProxyUserName) && ok;
  ok = WriteSetting(*ini, key::ProxyPassword, s.ProxyPassword) && ok;
  return ok;
}

bool TryParsePortText(const std::string& text, int32_t& port) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes no "+" sign, so it is skipped here, and a lone "-" is refused before parsing.
  // Overflow gives false, and no port range is checked: "+70000" gives 70000.
  if (first != last && *first == '+') ++first;
  if (first == last || (*first == '-' && first + 1 == last)) return false;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return false;
  port = value;
  return true;
}

void InitializeTransport() {
  LoadTransportSettings();
}

void FinalizeTransport() {
  SetTransportSettings(TTransportSettings{});
  // Clearing the login states means the next start tries the proxy login afresh.
  ResetUpstreamLogins();
}

}  // namespace velm
