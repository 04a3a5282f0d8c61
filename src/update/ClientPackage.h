// The client package's rules on top of the package update: it writes only the client's own files
// (ClientFiles.h), downloads each to a temporary file beside its target, checks it there (a
// signature for the executables and the emulator's manifest, the manifest's SHA-256 for the
// emulator's files) and only then renames it over the target. A file that fails the check is
// deleted and never started or copied. Each signature must name the file it is installed as and a
// release counter not below the installed file's; an executable must also be a program of this
// machine. It also keeps the setting the self-update shares with the updater: the client file that
// was rolled back because it did not start, by its digest and counter.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "signature/ClientSignature.h"
#include "signature/EmulatorManifest.h"
#include "update/ClientFiles.h"
#include "update/UpdatePackage.h"

namespace velm {

class TDataLoader;

// The client package is the one whose files land in the program folder ("-" prefix).
bool IsClientPackage(const TUpdatePackageDesc& package);

// Keys in section "Main" of the INI file.
// "COUNTER:SHA-512 of the content" of the executable that did not start.
inline constexpr const char* kFailedClientFileKey = key::FailedClientFile.Row().Key;
inline constexpr const char* kClientUpdateUndoneKey = key::ClientUpdateUndone.Row().Key;
// Log texts (UTF-8 here, client text through Ansi()).
inline constexpr const char* kSignatureRefusedText = "ошибка: подпись файла не подтверждена";
inline constexpr const char* kClientUpdateUndoneText =
    "Обновление клиента отменено: новая версия не запустилась";
inline constexpr const char* kInstalledClientSkippedText =
    "Пропущено: клиент установлен в систему, его обновляет менеджер пакетов";
// How many skipped names a pass writes to the debug log one by one.
inline constexpr size_t kMaxSkippedNamesLogged = 20;

inline constexpr const char* kFailedBuildSkippedText =
    "пропущено: эта сборка клиента уже не запустилась";

// Run by the self-update when the new executable (checked as check says) did not start: that
// file is not installed again, and the next start says the update was undone.
void RecordFailedClientFile(const TSignatureCheck& check);
// True when the checked file is the one recorded as failed: the same counter and content.
bool IsFailedClientFile(const TSignatureCheck& check);
// What a client executable must be to replace the installed file at installedPath, listed (and
// signed) as role.
TSignatureExpect ExpectedRelease(const std::string& minVersion, const std::string& role,
                                 uint64_t installedCounter);
// Why a checked executable is refused, in Russian (client text), for the debug log; empty when
// it is not. A file that checks out but is no program of this machine is refused too.
std::string RefusalReason(const TSignatureCheck& check, const TSignatureExpect& expect,
                          bool runnable);
// True once after RecordFailedClientFile: the undone update is to be reported.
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
  struct TVerdict {
    std::string Refused;       // why the file is refused, for the debug log; empty: it passes
    bool FailedBuild = false;  // refused as the build that did not start: not a failure
  };
  // Checks the downloaded file meant to become the client file localFile, open as fd (read from
  // its first byte), before it is put in place.
  TVerdict Check(int fd, const std::string& localFile);
  // The mode a client file is put in place with when it is one of the executables.
  static constexpr mode_t kExecutableMode = 0755;
  static bool IsExecutable(const std::string& localFile);

 private:
  std::string CheckEmulatorFile(int fd, const std::string& localFile);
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
