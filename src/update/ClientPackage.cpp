/*
 * Free functions keep the failed-build record in the INI file and turn a signature check into a
 * refusal text, and TClientPackageFiles applies them over one pass. Admit filters and respells
 * each list entry. Check then judges each downloaded file by its kind: executables and the
 * emulator manifest by signature, emulator files by the manifest's hashes, texts with no check at
 * all. The manifest is fetched lazily, at most once per pass.
 */
#include "update/ClientPackage.h"

#include "common/Debug.h"
#include "common/IniFile.h"
#include "net/DataLoader.h"
#include "platform/Encoding.h"
#include "platform/ProgramPath.h"
#include "signature/ProgramHeader.h"

namespace velm {
namespace {

// Logs a skipped name the first time this pass meets it. Past kMaxSkippedNamesLogged names one
// line says there are more, and nothing more is kept: a list full of them costs no memory.
void LogSkipped(std::set<std::string>& skipped, const std::string& name) {
  // Returning early once the set is past the limit keeps it from growing. With the limit at 20,
  // names 1 to 20 are logged one by one, the 21st gives the single line about others, and after
  // that nothing is inserted or logged.
  if (skipped.size() > kMaxSkippedNamesLogged || !skipped.insert(name).second || !Debug) return;
  if (skipped.size() > kMaxSkippedNamesLogged)
    Debug->LogError(Ansi("Обновление клиента: другие файлы, не принадлежащие клиенту, тоже "
                         "пропущены"),
                    true);
  else
    Debug->LogError(Ansi("Обновление клиента: файл не принадлежит клиенту и пропущен: ") + name,
                    true);
}

}  // namespace

bool IsClientPackage(const TUpdatePackageDesc& package) {
  return !package.LocalPrefix.empty() && package.LocalPrefix[0] == '-';
}

void RecordFailedClientFile(const TSignatureCheck& check) {
  auto ini = GetIniFile();
  // Both keys are written together. The first lets IsFailedClientFile recognise the same build
  // again; the second is non-empty, so TakeClientUpdateUndone reports it.
  ini->WriteString(kUpdateSection, kFailedClientFileKey,
                   std::to_string(check.Release.Counter) + ":" + DigestHex(check.Digest));
  ini->WriteString(kUpdateSection, kClientUpdateUndoneKey,
                   "#" + std::to_string(check.Release.Counter));
}

bool IsFailedClientFile(const TSignatureCheck& check) {
  const std::string failed = GetIniFile()->ReadString(kUpdateSection, kFailedClientFileKey, "");
  // An empty record never matches, so with nothing recorded no file counts as failed.
  return !failed.empty() &&
         failed == std::to_string(check.Release.Counter) + ":" + DigestHex(check.Digest);
}

TSignatureExpect ExpectedRelease(const std::string& minVersion, const std::string& role,
                                 uint64_t installedCounter) {
  return {minVersion, role, installedCounter};
}

std::string RefusalReason(const TSignatureCheck& check, const TSignatureExpect& expect,
                          bool runnable) {
  switch (check.Status) {
    case TSignatureStatus::Valid:
      // A valid signature still refuses a file that is not runnable; the empty string means
      // accepted.
      return runnable ? std::string() : Ansi("это не программа для этого компьютера");
    case TSignatureStatus::Unsigned:
      return Ansi("подписи нет");
    case TSignatureStatus::Invalid:
      return Ansi("подпись неверна");
    case TSignatureStatus::Older:
      return Ansi("подписана версия ") + check.Release.Version + Ansi(", старее работающей ") +
             std::string(expect.MinVersion);
    case TSignatureStatus::OtherRole:
      return Ansi("подписан как другой файл клиента: ") + check.Release.Role;
    case TSignatureStatus::Replayed:
      return Ansi("выпуск ") + std::to_string(check.Release.Counter) +
             Ansi(" старее установленного ") + std::to_string(expect.MinCounter);
    case TSignatureStatus::Unreadable:
      break;
  }
  // Unreadable, and any status the switch does not list, gives the unreadable text.
  return Ansi("файл не читается");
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
  // The caller's name is replaced by the client's spelling, so the file lands under that name.
  localFile = canonical;
  return true;
}

bool TClientPackageFiles::IsExecutable(const std::string& localFile) {
  std::string canonical;
  return ClassifyClientFile(localFile, canonical) == TClientFileKind::Executable;
}

TClientPackageFiles::TVerdict TClientPackageFiles::Check(int fd, const std::string& localFile) {
  std::string canonical;
  const TClientFileKind kind = ClassifyClientFile(localFile, canonical);
  if (kind == TClientFileKind::EmulatorFile) return {CheckEmulatorFile(fd, localFile)};
  if (kind == TClientFileKind::Text) return {};
  if (kind == TClientFileKind::Foreign) return {Ansi("файл не принадлежит клиенту")};
  // The signature must name this very file, and a release not older than the one installed.
  const TSignatureExpect expect =
      ExpectedRelease(fMinVersion, canonical, InstalledCounter(canonical));
  const TSignatureCheck check = CheckSignedDescriptor(fd, expect, kClientPublicKey);
  // The program header is read only once the signature is valid. Kinds other than the executable
  // count as runnable, so for the manifest the signature alone decides.
  const bool runnable = kind != TClientFileKind::Executable ||
                        (check.Valid() && IsRunnableProgramDescriptor(fd, check.ContentLength));
  TVerdict verdict{RefusalReason(check, expect, runnable)};
  // The failed-build test applies only to an executable that otherwise passes, so FailedBuild
  // never comes with another refusal.
  if (verdict.Refused.empty() && kind == TClientFileKind::Executable && IsFailedClientFile(check)) {
    verdict.Refused = Ansi(kFailedBuildSkippedText);
    verdict.FailedBuild = true;
  }
  return verdict;
}

bool TClientPackageFiles::LoadManifest() {
  // A failed attempt is remembered too, so later emulator files in the pass are refused without
  // another download.
  if (fManifestTried) return fManifestValid;
  fManifestTried = true;
  // The manifest's list name: the package's folder below the site root, then its own path.
  const std::string address =
      fPackage.SiteRoot + fPackage.LocalPrefix.substr(1) + EmulatorManifestPath();
  std::unique_ptr<TMemoryStream> body;
  if (!fLoader.Get(address, body, false) || body->Size() > kMaxManifestBytes + kMaxTrailerLength)
    return false;
  const std::string bytes = body->ToString();
  const std::string role = EmulatorManifestPath();
  const TSignatureCheck check = CheckSignedBytes(
      bytes, ExpectedRelease(fMinVersion, role, InstalledCounter(role)), kClientPublicKey);
  if (!check.Valid()) return false;
  fManifestValid = ParseEmulatorManifest(
      std::string_view(bytes).substr(0, static_cast<size_t>(check.ContentLength)), fManifest);
  return fManifestValid;
}

std::string TClientPackageFiles::CheckEmulatorFile(int fd, const std::string& localFile) {
  if (!LoadManifest()) return Ansi("список файлов эмулятора не подтверждён");
  // Manifest entries are keyed by the path inside the emulator folder, so the folder prefix is cut
  // off first.
  const auto entry = fManifest.find(localFile.substr(kEmulatorFolder.size()));
  if (entry == fManifest.end()) return Ansi("файла нет в списке эмулятора");
  std::string hex;
  if (!DescriptorSha256Hex(fd, hex)) return Ansi("файл не читается");
  if (hex != entry->second) return Ansi("SHA-256 не совпадает со списком эмулятора");
  return {};
}

}  // namespace velm
