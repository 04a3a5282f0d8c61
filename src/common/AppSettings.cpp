/*
 * Keeps the client's settings object and the helpers that tell whether an address belongs to the
 * game site. GetSiteRoot takes VELM_SITE_ROOT, made to end in a slash, or the built-in default;
 * OriginOf splits an address into lower-cased scheme and host plus a port, and IsSiteOrigin and
 * IsSiteUrl compare that with the root's origin. TVelmAppSettings builds its package list from the
 * root when constructed, and GetFile matches request addresses against that list to decide whether
 * a file is served from LocalRoot. CreateAppSettings and FreeAppSettings make and destroy the
 * instance held in AppSettings.
 */
#include "common/AppSettings.h"

#include <cstdlib>

#include "common/Debug.h"
#include "common/FightAlert.h"
#include "platform/DataFolder.h"
#include "platform/Encoding.h"
#include "platform/FlashPlayer.h"

namespace velm {

TAppSettings* AppSettings = nullptr;

namespace {

constexpr int kMaxTabCaption = 18;

// Unset and empty variables both give nullptr, so callers fall back to their defaults; a returned
// value is never empty, which lets GetSiteRoot read back().
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string GetSiteRoot() {
  if (const char* env = EnvValue("VELM_SITE_ROOT")) {
    std::string root = env;
    if (root.back() != '/') root += '/';
    return root;
  }
  return VELM_SITE_ROOT_DEFAULT;
}

std::string GetSiteHost() {
  std::string root = GetSiteRoot();
  size_t start = root.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = root.find('/', start);
  return LowerCase(root.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

namespace {

std::string DefaultPort(const std::string& scheme) {
  return scheme == "https" ? "443" : "80";
}

}  // namespace

TSiteOrigin OriginOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  TSiteOrigin origin;
  origin.Scheme = LowerCase(std::string(url.substr(0, scheme)));
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  const std::size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest.front() == '[';
  const bool hasPort = colon != std::string_view::npos && (!bracketed || rest.find(']') < colon);
  origin.Host = LowerCase(std::string(hasPort ? rest.substr(0, colon) : rest));
  origin.Port = hasPort ? std::string(rest.substr(colon + 1)) : DefaultPort(origin.Scheme);
  if (origin.Port.empty()) origin.Port = DefaultPort(origin.Scheme);
  return origin;
}

// Ports are compared as text, so "080" does not match "80"; a root that yields no host never
// matches.
bool IsSiteOrigin(std::string_view scheme, std::string_view host, std::string_view port) {
  TSiteOrigin asked{LowerCase(std::string(scheme)), LowerCase(std::string(host)),
                    std::string(port)};
  if (asked.Port.empty()) asked.Port = DefaultPort(asked.Scheme);
  const TSiteOrigin site = OriginOf(GetSiteRoot());
  return !site.Host.empty() && asked == site;
}

bool IsSiteUrl(std::string_view url) {
  const TSiteOrigin origin = OriginOf(url);
  return !origin.Host.empty() && IsSiteOrigin(origin.Scheme, origin.Host, origin.Port);
}

TMD5Digest BuiltInPluginDigest() {
  return MakeDigest(VELM_DIGEST_A, VELM_DIGEST_B, VELM_DIGEST_C, VELM_DIGEST_D);
}

int TAppSettings::GetMaxTabCaption() {
  return kMaxTabCaption;
}

// Every request is logged before any test. An empty or one-character path, a PHP address, or a
// script with a query is never served locally; otherwise the first package whose prefix matches
// the lower-cased address wins, and rootFolder is written only in that case.
bool TAppSettings::GetFile(const std::string& path, const std::string& url,
                           std::string& rootFolder) {
  if (Debug) Debug->LogRequest(url);
  if (path.size() <= 1) return false;
  const std::string lower = LowerCase(url);
  if (lower.find(".php?") != std::string::npos || lower.ends_with(".php") ||
      lower.find(".js?") != std::string::npos)
    return false;
  for (const TUpdatePackageDesc& package : Packages) {
    if (package.Matches(lower)) {
      rootFolder = LocalRoot;
      return true;
    }
  }
  return false;
}

void TAppSettings::SetPackages(const std::vector<TUpdatePackageDesc>& packages) {
  Packages = packages;
}

std::u16string TAppSettings::GetFlashDownloadUrl() const {
  return Utf8ToUtf16(std::string(VELM_FLASH_DOWNLOAD_HOST) +
                     "shockwave/download/index.cgi?P1_Prod_Version=ShockwaveFlash");
}

// Packages are set before Flash detection; when detection fails, the text becomes "Unknown" and
// the version -1.
void TAppSettings::Initialize() {
  InitPackages();
  std::string text;
  int32_t version = -1;
  if (DetectFlashPlayer(text, version)) {
    FlashVersionText = text;
    FlashVersion = version;
  } else {
    FlashVersionText = "Unknown";
    FlashVersion = -1;
  }
}

TVelmAppSettings::TVelmAppSettings() : TVelmAppSettings(BuiltInPluginDigest()) {}

TVelmAppSettings::TVelmAppSettings(const TMD5Digest& storedPluginDigest)
    : fStoredDigest(storedPluginDigest) {
  Initialize();
}

// List order decides GetFile's first match, which is why the portal package answers for
// info/client/ addresses. Addresses keep the root as configured, while match prefixes use its
// lower-cased form.
void TVelmAppSettings::InitPackages() {
  // Prefixes are compared with lower-cased request addresses.
  const std::string root = GetSiteRoot();
  const std::string match = LowerCase(root);
  SetPackages({
      {3, Ansi("Обновление файлов графики Инфопортала"), root + "info/build.html",
       root + "info/filelist.php", root + "info/filelist.php?mask=", root, "pub/", match + "info/",
       true},
      {2, Ansi("Обновление файлов графики Игры"), root + "shared/build.html",
       root + "pub/filelist.php", root + "pub/filelist.php?name=", root, "pub/", match + "images/",
       true},
      // Every address below info/client/ matches the portal package first, so the client
      // package's one-file query is never used; it names the client list's own query form.
      {1, Ansi("Обновление файлов Клиента"), root + "info/client/build.html",
       root + "info/client/filelist.php", root + "info/client/filelist.php?name=", root,
       "-info/client/", match + "info/client/", false},
  });
  LocalRoot = DataDir() + "pub";
}

std::string TVelmAppSettings::GetClientVersion() {
  return "2.05";
}

// The variable is used only when its whole value parses as a number from 1 to 65535; values such
// as "8080x", "0" or "70000" give kDefaultProxyPort.
int TVelmAppSettings::GetProxyPort() {
  if (const char* env = EnvValue("VELM_PROXY_PORT")) {
    char* end = nullptr;
    long port = std::strtol(env, &end, 10);
    if (*end == '\0' && port > 0 && port < 65536) return static_cast<int>(port);
  }
  return kDefaultProxyPort;
}

std::string TVelmAppSettings::GetRegistryKey() {
  return "Software\\Velm2";
}

std::string TVelmAppSettings::GetStartPage() {
  return GetSiteRoot() + "index.php";
}

bool TVelmAppSettings::IsKnownPluginDigest(const TMD5Digest& digest) {
  return MD5Equal(digest, fStoredDigest);
}

bool TVelmAppSettings::GetFile(const std::string& path, const std::string& url,
                               std::string& rootFolder) {
  bool local = TAppSettings::GetFile(path, url, rootFolder);
  // Only the game site's own addresses move the window: a picture of another site named like
  // the game's movie must not.
  if (!IsSiteUrl(url)) return local;
  const std::string lower = LowerCase(url);
  // The alert calls are side effects only: every path returns the base class's decision unchanged.
  if (lower.find("/game.swf?") != std::string::npos)
    StartFightAlert();
  else if (lower.find("/fight_finish.php") != std::string::npos)
    ResetFightAlert();
  return local;
}

// Creates an instance only while AppSettings is null, so repeated calls keep the first one.
void CreateAppSettings() {
  if (!AppSettings) AppSettings = new TVelmAppSettings();
}

void FreeAppSettings() {
  delete AppSettings;
  AppSettings = nullptr;
}

}  // namespace velm
