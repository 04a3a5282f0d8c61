/*
 * The tests run in order: executable names, then text names, then the emulator folder as an exact
 * prefix.
 */
#include "update/ClientFiles.h"

#include "platform/Encoding.h"
#include "signature/EmulatorManifest.h"

namespace velm {

std::string EmulatorManifestPath() {
  return std::string(kEmulatorFolder) + std::string(kEmulatorManifestName);
}

TClientFileKind ClassifyClientFile(std::string_view localPath, std::string& canonical) {
  canonical = std::string(localPath);
  for (std::string_view name : kClientExecutables) {
    // The match ignores case: "README.TXT" is a text with canonical "readme.txt".
    if (SameText(localPath, name)) {
      canonical = std::string(name);
      return TClientFileKind::Executable;
    }
  }
  for (std::string_view name : kClientTexts) {
    if (SameText(localPath, name)) {
      canonical = std::string(name);
      return TClientFileKind::Text;
    }
  }
  if (localPath.substr(0, kEmulatorFolder.size()) == kEmulatorFolder) {
    const std::string_view inside = localPath.substr(kEmulatorFolder.size());
    // Inside the folder, a name that IsManifestName rejects is foreign. The manifest itself is
    // told apart from the files it lists.
    if (!IsManifestName(inside)) return TClientFileKind::Foreign;
    return inside == kEmulatorManifestName ? TClientFileKind::EmulatorManifest
                                           : TClientFileKind::EmulatorFile;
  }
  return TClientFileKind::Foreign;
}

}  // namespace velm
