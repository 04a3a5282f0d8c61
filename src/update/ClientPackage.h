// The client package's rules on top of the package update: it writes only the client's own files
// (ClientFiles.h), downloads each beside its target, checks it (a signature for the executables
// and the emulator's manifest, the manifest's SHA-256 for the emulator's files) and only then
// renames it over the target. A file that fails the check is deleted and never started or copied.
// It also keeps the settings the self-update shares with the updater: the build of the
// executable waiting as NAME.new-exe, and a build that was rolled back because it did not start.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "signature/EmulatorManifest.h"
#include "update/ClientFiles.h"
#include "update/UpdatePackage.h"

namespace velm {

class TDataLoader;

// The client package is the one whose files land in the program folder ("-" prefix).
bool IsClientPackage(const TUpdatePackageDesc& package);

// Keys in section "Main" of the INI file.
inline constexpr char kNewClientBuildKey[] = "NewClientBuild";
inline constexpr char kFailedClientBuildKey[] = "FailedClientBuild";
inline constexpr char kClientUpdateUndoneKey[] = "ClientUpdateUndone";
// Log texts (UTF-8 here, client text through Ansi()).
inline constexpr const char* kSignatureRefusedText = "ошибка: подпись файла не подтверждена";
inline constexpr const char* kClientUpdateUndoneText =
    "Обновление клиента отменено: новая версия не запустилась";
inline constexpr const char* kInstalledClientSkippedText =
    "Пропущено: клиент установлен в систему, его обновляет менеджер пакетов";
// How many skipped names a pass writes to the debug log one by one.
inline constexpr size_t kMaxSkippedNamesLogged = 20;

// The build of the client package whose executable was stored as NAME.new-exe.
void RecordNewClientBuild(const std::string& build);
// Run by the self-update when the new executable did not start: that build is not fetched again,
// and the next start says the update was undone.
void RecordFailedClientBuild();
// True when build is the one recorded as failed.
bool IsFailedClientBuild(const std::string& build);
// True once after RecordFailedClientBuild: the undone update is to be reported.
bool TakeClientUpdateUndone();

// One pass over the client package's list.
class TClientPackageFiles {
 public:
  // minVersion: the running client's version; signed files for older versions are refused.
  TClientPackageFiles(TDataLoader& loader, const TUpdatePackageDesc& package,
                      std::string minVersion);

  // False for a list entry that is not one of the client's files: it is skipped, and logged the
  // first time this pass meets its name (the client package is walked once per run). Otherwise
  // localFile takes the client's spelling.
  bool Admit(std::string& localFile);
  // Where the download for target goes before it is checked: a hidden file beside it.
  static std::string UnverifiedPath(const std::string& target);
  // Checks a downloaded file meant to become the client file localFile. Empty when it passes;
  // otherwise why not, in Russian, for the debug log.
  std::string Check(const std::string& downloaded, const std::string& localFile);
  // Renames the checked file over target (executables get their run bits first); false when
  // that fails.
  static bool Install(const std::string& downloaded, const std::string& target,
                      const std::string& localFile);

 private:
  std::string CheckEmulatorFile(const std::string& downloaded, const std::string& localFile);
  bool LoadManifest();

  TDataLoader& fLoader;
  const TUpdatePackageDesc& fPackage;
  std::string fMinVersion;
  // The site's emulator manifest, fetched the first time an emulator file is checked.
  bool fManifestTried = false;
  bool fManifestValid = false;
  TEmulatorManifest fManifest;
  std::set<std::string> fSkipped;
};

}  // namespace velm
