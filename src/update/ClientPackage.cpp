#include "update/ClientPackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/Debug.h"
#include "common/IniFile.h"
#include "net/DataLoader.h"
#include "platform/Encoding.h"
#include "platform/ProgramPath.h"
#include "signature/ClientSignature.h"

namespace velm {
namespace {

constexpr mode_t kExecutableMode = 0755;

// Logs a skipped name the first time this pass meets it. Past kMaxSkippedNamesLogged names one
// line says there are more, and nothing more is kept: a list full of them costs no memory.
void LogSkipped(std::set<std::string>& skipped, const std::string& name) {
  if (skipped.size() > kMaxSkippedNamesLogged || !skipped.insert(name).second || !Debug) return;
  if (skipped.size() > kMaxSkippedNamesLogged)
    Debug->LogError(Ansi("Обновление клиента: другие файлы, не принадлежащие клиенту, тоже "
                         "пропущены"),
                    true);
  else
    Debug->LogError(Ansi("Обновление клиента: файл не принадлежит клиенту и пропущен: ") + name,
                    true);
}

std::string StatusReason(const TSignatureCheck& check, const std::string& minVersion) {
  switch (check.Status) {
    case TSignatureStatus::Valid:
      return {};
    case TSignatureStatus::Unsigned:
      return Ansi("подписи нет");
    case TSignatureStatus::Invalid:
      return Ansi("подпись неверна");
    case TSignatureStatus::Older:
      return Ansi("подписана версия ") + check.Version + Ansi(", старее работающей ") + minVersion;
    case TSignatureStatus::Unreadable:
      break;
  }
  return Ansi("файл не читается");
}

}  // namespace

bool IsClientPackage(const TUpdatePackageDesc& package) {
  return !package.LocalPrefix.empty() && package.LocalPrefix[0] == '-';
}

void RecordNewClientBuild(const std::string& build) {
  GetIniFile()->WriteString(kUpdateSection, kNewClientBuildKey, build);
}

void RecordFailedClientBuild() {
  auto ini = GetIniFile();
  const std::string build = ini->ReadString(kUpdateSection, kNewClientBuildKey, "");
  ini->WriteString(kUpdateSection, kFailedClientBuildKey, build);
  ini->WriteString(kUpdateSection, kClientUpdateUndoneKey, build.empty() ? "?" : build);
}

bool IsFailedClientBuild(const std::string& build) {
  const std::string failed = GetIniFile()->ReadString(kUpdateSection, kFailedClientBuildKey, "");
  return !failed.empty() && failed == build;
}

bool TakeClientUpdateUndone() {
  auto ini = GetIniFile();
  if (ini->ReadString(kUpdateSection, kClientUpdateUndoneKey, "").empty()) return false;
  ini->WriteString(kUpdateSection, kClientUpdateUndoneKey, "");
  return true;
}

TClientPackageFiles::TClientPackageFiles(TDataLoader& loader, const TUpdatePackageDesc& package,
                                         std::string minVersion)
    : fLoader(loader), fPackage(package), fMinVersion(std::move(minVersion)) {}

bool TClientPackageFiles::Admit(std::string& localFile) {
  std::string canonical;
  if (ClassifyClientFile(localFile, canonical) == TClientFileKind::Foreign) {
    LogSkipped(fSkipped, localFile);
    return false;
  }
  localFile = canonical;
  return true;
}

std::string TClientPackageFiles::UnverifiedPath(const std::string& target) {
  return ExtractFilePath(target) + "." + ExtractFileName(target) + ".unverified";
}

std::string TClientPackageFiles::Check(const std::string& downloaded,
                                       const std::string& localFile) {
  std::string canonical;
  switch (ClassifyClientFile(localFile, canonical)) {
    case TClientFileKind::Executable:
    case TClientFileKind::EmulatorManifest:
      return StatusReason(CheckSignedFile(downloaded, fMinVersion, kClientPublicKey), fMinVersion);
    case TClientFileKind::EmulatorFile:
      return CheckEmulatorFile(downloaded, localFile);
    case TClientFileKind::Text:
      return {};
    case TClientFileKind::Foreign:
      break;
  }
  return Ansi("файл не принадлежит клиенту");
}

bool TClientPackageFiles::LoadManifest() {
  if (fManifestTried) return fManifestValid;
  fManifestTried = true;
  // The manifest's list name: the package's folder below the site root, then its own path.
  const std::string address =
      fPackage.SiteRoot + fPackage.LocalPrefix.substr(1) + EmulatorManifestPath();
  std::unique_ptr<TMemoryStream> body;
  if (!fLoader.Get(address, body, false) || body->Size() > kMaxManifestBytes + kMaxTrailerLength)
    return false;
  const std::string bytes = body->ToString();
  const TSignatureCheck check = CheckSignedBytes(bytes, fMinVersion, kClientPublicKey);
  if (!check.Valid()) return false;
  fManifestValid = ParseEmulatorManifest(
      std::string_view(bytes).substr(0, static_cast<size_t>(check.ContentLength)), fManifest);
  return fManifestValid;
}

std::string TClientPackageFiles::CheckEmulatorFile(const std::string& downloaded,
                                                   const std::string& localFile) {
  if (!LoadManifest()) return Ansi("список файлов эмулятора не подтверждён");
  const auto entry = fManifest.find(localFile.substr(kEmulatorFolder.size()));
  if (entry == fManifest.end()) return Ansi("файла нет в списке эмулятора");
  std::string hex;
  if (!FileSha256Hex(downloaded, hex)) return Ansi("файл не читается");
  if (hex != entry->second) return Ansi("SHA-256 не совпадает со списком эмулятора");
  return {};
}

bool TClientPackageFiles::Install(const std::string& downloaded, const std::string& target,
                                  const std::string& localFile) {
  std::string canonical;
  if (ClassifyClientFile(localFile, canonical) == TClientFileKind::Executable &&
      chmod(downloaded.c_str(), kExecutableMode) != 0)
    return false;
  return std::rename(downloaded.c_str(), target.c_str()) == 0;
}

}  // namespace velm
