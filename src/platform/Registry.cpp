/*
 * Answers registry reads and writes for the whole process: written values live in a map keyed by
 * root plus lower-cased key and value names, and on Linux a read that finds nothing written falls
 * back to a stored browser version or to proxy values parsed from http_proxy/HTTP_PROXY. Proxy
 * parsing runs in steps: Authority strips the scheme and path, ProxyServerFromUrl strips any user
 * part and checks for "host:port" with a numeric port, and ProxyCredentialsFromUrl accepts only
 * addresses that pass that check. The global instance is created on first use and can be swapped
 * under its own mutex.
 */
#include "platform/Registry.h"

#include <cstdlib>

#include "platform/Encoding.h"

namespace velm {
namespace {

std::mutex gRegistryMutex;
std::unique_ptr<IRegistry> gRegistry;

// The value of one hexadecimal digit in either letter case, or -1 when c is not one.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; anything else stays as it is.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so a "%" or "%4" at the end is copied literally; for example "a%20b"
    // gives "a b".
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The authority of a proxy address: what lies between "scheme://" and the next "/".
std::string Authority(const std::string& url) {
  std::string rest = url;
  // Without "://" the whole text is taken as starting with the authority, so "proxy:3128/x" gives
  // "proxy:3128".
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// http_proxy, or HTTP_PROXY when the first is unset or empty.
std::string SystemProxyUrl() {
  const char* env = std::getenv("http_proxy");
  // An empty http_proxy counts as unset; when HTTP_PROXY is unset too, the result is empty.
  if (!env || !*env) env = std::getenv("HTTP_PROXY");
  return env ? std::string(env) : std::string();
}

}  // namespace

TRegValue TRegValue::FromString(std::string text) {
  TRegValue v;
  v.Kind = TKind::String;
  v.Text = std::move(text);
  return v;
}

TRegValue TRegValue::FromDWord(uint32_t value) {
  TRegValue v;
  v.Kind = TKind::DWord;
  v.DWord = value;
  return v;
}

TRegValue TRegValue::FromBinary(std::vector<uint8_t> bytes) {
  TRegValue v;
  v.Kind = TKind::Binary;
  v.Bytes = std::move(bytes);
  return v;
}

bool TMemoryRegistry::ReadValue(TRegRoot root, const std::string& key, const std::string& name,
                                TRegValue& value) {
  std::lock_guard<std::mutex> lock(fMutex);
  // Lower-casing both names on write and on read is what makes lookups ignore letter case.
  auto it = fValues.find({root, LowerCase(key), LowerCase(name)});
  if (it == fValues.end()) return false;
  value = it->second;
  return true;
}

bool TMemoryRegistry::WriteValue(TRegRoot root, const std::string& key, const std::string& name,
                                 const TRegValue& value) {
  std::lock_guard<std::mutex> lock(fMutex);
  // A second write to the same root, key and name replaces the first.
  fValues[{root, LowerCase(key), LowerCase(name)}] = value;
  return true;
}

std::string ProxyServerFromUrl(const std::string& url) {
  std::string rest = Authority(url);
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  size_t colon = rest.rfind(':');
  // Rejected: no colon ("proxy"), nothing before the colon (":80"), or nothing after it
  // ("proxy:"); the loop below also rejects a port with any non-digit, such as "proxy:80a".
  if (rest.empty() || colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
    return {};
  for (size_t i = colon + 1; i < rest.size(); ++i)
    if (rest[i] < '0' || rest[i] > '9') return {};
  return rest;
}

bool ProxyCredentialsFromUrl(const std::string& url, std::string& user, std::string& password) {
  if (ProxyServerFromUrl(url).empty()) return false;
  const std::string authority = Authority(url);
  size_t at = authority.rfind('@');
  // An "@" right at the start leaves an empty user part, which counts as no credentials.
  if (at == std::string::npos || at == 0) return false;
  const std::string userInfo = authority.substr(0, at);
  // The first colon splits, so a password may itself contain colons; without a colon the password
  // is empty.
  size_t colon = userInfo.find(':');
  user = PercentDecoded(userInfo.substr(0, colon));
  password =
      colon == std::string::npos ? std::string() : PercentDecoded(userInfo.substr(colon + 1));
  return true;
}

bool TLinuxRegistry::ReadValue(TRegRoot root, const std::string& key, const std::string& name,
                               TRegValue& value) {
  // Written values win over every derived value below.
  if (TMemoryRegistry::ReadValue(root, key, name, value)) return true;
  if (root == TRegRoot::LocalMachine && SameText(key, kBrowserVersionKey) &&
      SameText(name, "Version")) {
    std::lock_guard<std::mutex> lock(fVersionMutex);
    // An empty version means none was set, and the value reads as missing.
    if (fBrowserVersion.empty()) return false;
    value = TRegValue::FromString(fBrowserVersion);
    return true;
  }
  if (root == TRegRoot::CurrentUser && SameText(key, kInternetSettingsKey)) {
    // The environment is read again on every call, not cached.
    const std::string url = SystemProxyUrl();
    std::string server = ProxyServerFromUrl(url);
    // Without a valid proxy address none of the Internet Settings names answer, ProxyEnable
    // included.
    if (server.empty()) return false;
    if (SameText(name, "ProxyServer")) {
      value = TRegValue::FromString(server);
      return true;
    }
    if (SameText(name, "ProxyEnable")) {
      value = TRegValue::FromDWord(1);
      return true;
    }
    std::string user, password;
    // The user and password names answer only when the address carries a user part.
    if (ProxyCredentialsFromUrl(url, user, password)) {
      if (SameText(name, kSystemProxyUserValue)) {
        value = TRegValue::FromString(user);
        return true;
      }
      if (SameText(name, kSystemProxyPasswordValue)) {
        value = TRegValue::FromString(password);
        return true;
      }
    }
  }
  return false;
}

void TLinuxRegistry::SetBrowserVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(fVersionMutex);
  fBrowserVersion = version;
}

IRegistry& Registry() {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  // Created on first use; after SetRegistry(nullptr) the next call builds a fresh TLinuxRegistry
  // without the earlier written values.
  if (!gRegistry) gRegistry = std::make_unique<TLinuxRegistry>();
  return *gRegistry;
}

void SetRegistry(std::unique_ptr<IRegistry> registry) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  // The previous registry is destroyed here, so a reference returned by Registry() before this
  // call no longer refers to a live object.
  gRegistry = std::move(registry);
}

}  // namespace velm
