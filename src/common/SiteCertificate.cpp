/*
 * Holds the proxy's site certificate behind a mutex, so the proxy can set it while browser code
 * reads a copy.
 */
#include "common/SiteCertificate.h"

#include <mutex>

#include "common/AppSettings.h"

namespace velm {
namespace {

std::mutex gLock;
std::string gCertificate;

}  // namespace

void SetLocalSiteCertificate(std::string der) {
  std::lock_guard<std::mutex> lock(gLock);
  gCertificate = std::move(der);
}

std::string LocalSiteCertificate() {
  std::lock_guard<std::mutex> lock(gLock);
  return gCertificate;
}

bool AcceptsSiteCertificate(const std::string& url, const std::string& leafDer) {
  const std::string own = LocalSiteCertificate();
  // While nothing is stored, every error is refused, even one with an empty leaf.
  return !own.empty() && leafDer == own && OriginOf(url).Scheme == "https" && IsSiteUrl(url);
}

}  // namespace velm
