// An update package as the settings name it, and the updater's state every part of the client
// reads: what the updater keeps current and the proxy answers from the mirror.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/IniKeys.h"

namespace velm {

struct TUpdatePackageDesc {
  int Id = 0;
  std::string Title;
  std::string BuildURL;
  std::string FileListURL;
  std::string FileQueryURL;
  std::string SiteRoot;
  std::string LocalPrefix;
  std::string MatchPrefix;
  bool InBackground = false;

  // True when the URL and MatchPrefix agree on the shorter one's length (exact bytes; URLs and
  // prefixes are lower case). Callers take the first package that matches.
  bool Matches(std::string_view url) const;
};

// The updater's keys in section "Main" of the INI file, named by the INI table (IniKeys.h).
inline constexpr const char* kUpdateSection = key::UpdatedSuccessfully.Row().Section;
inline constexpr const char* kNoBuild = key::Build.Row().Default;  // default of a Build key
inline constexpr const char* kUpdatedSuccessfullyKey = key::UpdatedSuccessfully.Row().Key;
inline constexpr const char* kCurrentVersionKey = key::CurrentVersion.Row().Key;
// "Build3", "Build2", "Build1".
std::string BuildKey(int packageId);

// Connections over which a package's files are downloaded at once. Six is what a browser opens
// to one host, so the site sees no more than a browser tab would give it; 1 walks the list one
// file after the other.
inline const int kDefaultUpdateConnections = DefaultOf(key::UpdateConnections);
inline constexpr int kMaxUpdateConnections = 16;
// "UpdateConnections" of the INI file, brought into 1 to kMaxUpdateConnections.
int ReadUpdateConnections();

// A new client executable has been downloaded.
extern std::atomic<bool> ClientUpdated;
// The last whole update reached the site.
extern std::atomic<bool> FilesUpdated;
// The start-up update is over and the main window is up.
extern std::atomic<bool> StartupUpdateDone;

}  // namespace velm
