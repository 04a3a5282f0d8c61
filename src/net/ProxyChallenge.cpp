/*
 * Reads Proxy-Authenticate values, picks the strongest challenge the client can answer, and builds
 * the Proxy-Authorization value for it. ChallengeOfHeaderLines gathers the values and
 * ParseChallenges splits them into schemes with parameters. ChooseProxyChallenge then ranks the
 * schemes, and ProxyAuthorization turns name, password, method and URI into a Basic or Digest
 * answer. A per-login table keeps the last challenge, so later requests reuse its nonce with a
 * rising count.
 */
#include "net/ProxyChallenge.h"

#include <sodium.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "common/Md5.h"
#include "platform/Encoding.h"

namespace velm {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct TParsedChallenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;  // names lower-cased
};

// The challenges of one Proxy-Authenticate value: "Scheme" or "Scheme name=value, ...", several
// separated by commas. A token68 after a scheme (Negotiate's) is kept as the parameter "".
void ParseChallenges(std::string_view v, std::vector<TParsedChallenge>& out) {
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
  };
  while (i < v.size()) {
    skipBlanks();
    const size_t start = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    // A byte that cannot start a token, such as a stray '=' or quote, is stepped over so the loop
    // always advances.
    if (i == start) {
      ++i;  // a byte that starts nothing
      continue;
    }
    std::string token(v.substr(start, i - start));
    size_t j = i;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    // A token followed by '=' is a parameter name only once a scheme exists and the '=' is not
    // doubled; a token before any scheme becomes a scheme itself.
    if (j < v.size() && v[j] == '=' && !out.empty() && (j + 1 >= v.size() || v[j + 1] != '=')) {
      // name=value of the current challenge
      i = j + 1;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
          // Inside quotes a backslash escapes the next byte, so an escaped quote lands in the
          // value as a plain quote; the closing quote is then skipped.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value += v[i];
        }
        ++i;
      } else {
        while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') value += v[i++];
      }
      out.back().Params[LowerCase(token)] = value;
      continue;
    }
    // Example: in "Negotiate abc==" the token "abc" is followed by "==", so "abc==" is stored as
    // Negotiate's parameter "".
    if (!out.empty() && out.back().Params.empty() && j < v.size() && v[j] == '=') {
      // token68 (ends in "=" padding)
      while (j < v.size() && v[j] == '=') ++j;
      out.back().Params[""] = std::string(v.substr(start, j - start));
      i = j;
      continue;
    }
    out.push_back({token, {}});
  }
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string Hash(const std::string& algorithm, const std::string& text) {
  // "SHA-256" and "SHA-256-SESS" hash with SHA-256; every other algorithm name hashes with MD5.
  if (algorithm.starts_with("SHA-256")) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return Hex(digest, sizeof digest);
  }
  const TMD5Digest digest = MD5Buffer(text.data(), text.size());
  return Hex(digest.data(), digest.size());
}

// A value inside a quoted string: backslash and quote escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::mutex gMutex;
struct TKnown {
  TProxyChallenge Challenge;
  uint32_t Count = 0;
};
// For each login key, the last challenge and how many answers have used its nonce.
std::map<TUpstreamLoginKey, TKnown> gKnown;

}  // namespace

std::string EncodeBase64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Every three bytes make four characters. A remainder of one byte gives two characters and "==",
  // and a remainder of two gives three and "=", so four input bytes give eight characters.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TProxyChallenge ChooseProxyChallenge(const std::vector<std::string>& values) {
  std::vector<TParsedChallenge> all;
  for (const std::string& v : values) ParseChallenges(v, all);
  TProxyChallenge best;
  // Example: "Basic realm=r, Digest nonce=n" takes Basic at rank 1, then Digest MD5 at rank 2
  // replaces it; a later Basic is ignored. Schemes that are neither Basic nor Digest are listed in
  // Offered.
  int rank = 0;  // 0 none, 1 basic, 2 digest MD5, 3 digest SHA-256
  for (const TParsedChallenge& c : all) {
    if (SameText(c.Scheme, "Basic")) {
      if (rank < 1) {
        best = TProxyChallenge{};
        best.Scheme = TProxyScheme::Basic;
        auto realm = c.Params.find("realm");
        if (realm != c.Params.end()) best.Realm = realm->second;
        rank = 1;
      }
      continue;
    }
    if (!SameText(c.Scheme, "Digest")) {
      if (!best.Offered.empty()) best.Offered += ", ";
      best.Offered += c.Scheme;
      continue;
    }
    auto param = [&](const char* name) {
      auto found = c.Params.find(name);
      return found == c.Params.end() ? std::string() : found->second;
    };
    std::string algorithm = param("algorithm");
    if (algorithm.empty()) algorithm = "MD5";
    const std::string upper = UpperCase(algorithm);
    int thisRank;
    if (upper == "MD5" || upper == "MD5-SESS")
      thisRank = 2;
    else if (upper == "SHA-256" || upper == "SHA-256-SESS")
      thisRank = 3;
    else
      continue;  // an algorithm the client cannot compute
    const std::string qop = param("qop");
    // A proxy that offers qop only as "auth-int" wants the body digested: not spoken here.
    bool auth = false;
    // The loop runs at least once. An empty qop leaves auth false yet passes the check below,
    // while "auth-int, auth" sets auth after each item is trimmed.
    for (size_t p = 0; p <= qop.size();) {
      size_t e = qop.find(',', p);
      if (e == std::string::npos) e = qop.size();
      std::string item = qop.substr(p, e - p);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (SameText(item, "auth")) auth = true;
      p = e + 1;
    }
    if (!qop.empty() && !auth) continue;
    // A Digest replaces the choice only when it ranks higher and carries a nonce, so on a tie the
    // earlier one stays.
    if (thisRank <= rank || param("nonce").empty()) continue;
    const std::string offered = best.Offered;
    best = TProxyChallenge{};
    best.Offered = offered;
    best.Scheme = TProxyScheme::Digest;
    best.Realm = param("realm");
    best.Nonce = param("nonce");
    best.Opaque = param("opaque");
    best.Algorithm = upper;
    best.QopAuth = auth;
    best.Stale = SameText(param("stale"), "true");
    rank = thisRank;
  }
  // When nothing could be answered but another scheme was seen, as with "Negotiate, NTLM", the
  // result is Unsupported with Offered listing them; with no challenges at all the default scheme
  // stays.
  if (rank == 0 && !best.Offered.empty()) best.Scheme = TProxyScheme::Unsupported;
  return best;
}

TProxyChallenge ChallengeOfHeaderLines(const std::vector<std::string>& lines) {
  static constexpr std::string_view kName = "Proxy-Authenticate";
  std::vector<std::string> values;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Header names match case-insensitively once trailing blanks are cut; the value keeps its
    // leading blank, which ParseChallenges skips.
    if (SameText(name, kName)) values.push_back(line.substr(colon + 1));
  }
  return ChooseProxyChallenge(values);
}

std::string ProxyAuthorization(const TProxyChallenge& c, const std::string& user,
                               const std::string& password, const std::string& method,
                               const std::string& uri, uint32_t nc, const std::string& cnonce) {
  // Basic is the base64 of "user:password"; a scheme other than Basic or Digest gives an empty
  // value.
  if (c.Scheme == TProxyScheme::Basic) return "Basic " + EncodeBase64(user + ":" + password);
  if (c.Scheme != TProxyScheme::Digest) return {};
  const bool session = c.Algorithm.ends_with("-SESS");
  char count[9];
  // The nonce count is eight lower-case hex digits: nc 1 gives "00000001" and nc 26 gives
  // "0000001a".
  std::snprintf(count, sizeof count, "%08x", nc);
  std::string ha1 = Hash(c.Algorithm, user + ":" + c.Realm + ":" + password);
  // For the -SESS algorithms HA1 is hashed again together with the nonce and the client nonce.
  if (session) ha1 = Hash(c.Algorithm, ha1 + ":" + c.Nonce + ":" + cnonce);
  const std::string ha2 = Hash(c.Algorithm, method + ":" + uri);
  // With qop=auth the response also covers the count, the client nonce and "auth"; without it,
  // only HA1, the nonce and HA2.
  const std::string response =
      c.QopAuth
          ? Hash(c.Algorithm, ha1 + ":" + c.Nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
          : Hash(c.Algorithm, ha1 + ":" + c.Nonce + ":" + ha2);
  std::string value = "Digest username=" + Quoted(user) + ", realm=" + Quoted(c.Realm) +
                      ", nonce=" + Quoted(c.Nonce) + ", uri=" + Quoted(uri) +
                      ", algorithm=" + c.Algorithm + ", response=" + Quoted(response);
  if (c.QopAuth) value += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + Quoted(cnonce);
  if (!c.Opaque.empty()) value += ", opaque=" + Quoted(c.Opaque);
  return value;
}

void RememberProxyChallenge(const TUpstreamLoginKey& key, const TProxyChallenge& challenge) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A new challenge restarts the count, so the first NextProxyChallenge after it gives nc 1.
  gKnown[key] = TKnown{challenge, 0};
}

bool NextProxyChallenge(const TUpstreamLoginKey& key, TProxyChallenge& challenge, uint32_t& nc) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto found = gKnown.find(key);
  if (found == gKnown.end()) return false;
  challenge = found->second.Challenge;
  // The count is taken under the mutex, so concurrent requests on one key each get their own nc.
  nc = ++found->second.Count;
  return true;
}

void ForgetProxyChallenges() {
  std::lock_guard<std::mutex> lock(gMutex);
  gKnown.clear();
}

std::string NewClientNonce() {
  unsigned char bytes[16];
  // Sixteen random bytes from libsodium make a 32-character hex client nonce.
  randombytes_buf(bytes, sizeof bytes);
  return Hex(bytes, sizeof bytes);
}

}  // namespace velm
