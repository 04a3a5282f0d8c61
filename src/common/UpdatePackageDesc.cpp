#include "common/UpdatePackageDesc.h"

namespace velm {

std::atomic<bool> ClientUpdated{false};
std::atomic<bool> FilesUpdated{false};
std::atomic<bool> StartupUpdateDone{false};

bool TUpdatePackageDesc::Matches(std::string_view url) const {
  const size_t n = url.size() < MatchPrefix.size() ? url.size() : MatchPrefix.size();
  return url.substr(0, n) == std::string_view(MatchPrefix).substr(0, n);
}

std::string BuildKey(int packageId) {
  return kBuildKeyPrefix + std::to_string(packageId);
}

}  // namespace velm
