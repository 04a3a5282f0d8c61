/*
 * Defines the updater's shared flags, the match of a URL against a package prefix and the bounded
 * read of the connection count.
 */
#include "common/UpdatePackageDesc.h"

#include <algorithm>

#include "common/IniKeys.h"

namespace velm {

std::atomic<bool> ClientUpdated{false};
std::atomic<bool> FilesUpdated{false};
std::atomic<bool> StartupUpdateDone{false};

bool TUpdatePackageDesc::Matches(std::string_view url) const {
  // Only the shorter length is compared, so a URL shorter than the prefix matches when it begins
  // that prefix.
  const size_t n = url.size() < MatchPrefix.size() ? url.size() : MatchPrefix.size();
  return url.substr(0, n) == std::string_view(MatchPrefix).substr(0, n);
}

std::string BuildKey(int packageId) {
  return key::Build[packageId].Name();
}

int ReadUpdateConnections() {
  const int value = ReadSetting(key::UpdateConnections);
  return std::clamp(value, 1, kMaxUpdateConnections);
}

}  // namespace velm
