#include "update/UpdateProcessor.h"

#include <chrono>
#include <thread>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "net/DataLoader.h"
#include "net/LoaderPool.h"
#include "platform/DataFolder.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"
#include "platform/ProgramPath.h"
#include "update/ClientPackage.h"
#include "update/DateQueries.h"
#include "update/LoadFailureReport.h"
#include "update/PackageWalk.h"
#include "update/TextLines.h"

namespace velm {

namespace {

constexpr TDateTime kOneMinute = 1.0 / (24 * 60);

std::atomic<TOwnExeUpdate> gOwnExeUpdate{TOwnExeUpdate::HandOver};

std::string TrimBuildText(const std::string& s) {
  const char* blanks = "\t\n\r ";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool EndsWithNoCase(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() &&
         SameText(std::string_view(s).substr(s.size() - tail.size()), tail);
}

}  // namespace

void SetOwnExeUpdate(TOwnExeUpdate mode) {
  gOwnExeUpdate = mode;
}

TOwnExeUpdate OwnExeUpdate() {
  return gOwnExeUpdate;
}

TUpdateProcessor::TUpdateProcessor(IUpdateLogger* logger)
    : Logger(logger),
      fQueryLoaders(std::make_unique<TLoaderPool>(kSingleFileConnections)),
      fDateQueries(std::make_unique<TDateQueries>(
          [this](const std::string& url, const std::string& localFile) {
            DateSingleFile(url, localFile);
          },
          kSingleFileConnections, kMaxWaitingDateQueries)) {}

TUpdateProcessor::~TUpdateProcessor() = default;

TDataLoader& TUpdateProcessor::GetLoader() {
  if (!fLoader) {
    fLoader = std::make_unique<TDataLoader>();
    fLoader->SetStopCheck([this] { return StopRequested(); });
  }
  return *fLoader;
}

bool TUpdateProcessor::StopRequested() {
  return Logger && Logger->CancelUpdate();
}

void TUpdateProcessor::OnEvent(uint8_t kind, const std::string& text) {
  if (Logger) Logger->OnEvent(kind, text);
}

void TUpdateProcessor::ReportError(const std::string& text) {
  if (Logger) Logger->OnEvent(kUpdEventError, text);
}

bool TUpdateProcessor::CancelExit() {
  OnEvent(kUpdEventLine, Ansi("Обновление прервано пользователем"));
  OnEvent(kUpdEventLine, "");
  return false;
}

bool TUpdateProcessor::CheckBuild(const std::string& buildURL, int id) {
  {
    auto ini = GetIniFile();
    OldBuild = ini->ReadString(kUpdateSection, BuildKey(id), kNoBuild);
    FullCheck = !ini->ReadBool(kUpdateSection, kUpdatedSuccessfullyKey, false);
  }
  NewBuild.clear();
  GetLoader().GetString(buildURL, NewBuild, false);
  NewBuild = TrimBuildText(NewBuild);
  if (NewBuild.empty()) {
    // An unreadable build page always leads to the file list.
    NewBuild = "0";
    OldBuild = kNoBuild;
  }
  return NewBuild != OldBuild;
}

void TUpdateProcessor::SaveBuild(int id) {
  GetIniFile()->WriteString(kUpdateSection, BuildKey(id), NewBuild);
}

bool TUpdateProcessor::NeedsUpdate(const std::string& localFile, TDateTime siteDate) {
  TDateTime localDate = GetFileDate(localFile);
  bool need;
  if (FullCheck) {
    // No update has reached the site yet: a local copy that is not older is adopted.
    need = localDate + kOneMinute < siteDate;
    if (!need) SetFileDate(localFile, siteDate);
  } else {
    need = !SameFileDate(siteDate, localDate);
    std::string stamped;
    if (need && DateToBuild(localDate, stamped) && stamped == NewBuild) {
      // Stamped with this very build by a single-file update: current after all.
      SetFileDate(localFile, siteDate);
      need = false;
    }
  }
  if (!need && (EndsWithNoCase(localFile, ".gif") || EndsWithNoCase(localFile, ".jpg") ||
                EndsWithNoCase(localFile, ".swf") || EndsWithNoCase(localFile, ".js"))) {
    // An error page stored in place of a graphic or a script is fetched again; so is a copy
    // that cannot even be read, rather than ending the whole run.
    try {
      if (LowerCase(ReadFileStart(localFile, 6)) == "<html>") need = true;
    } catch (const EInOutError&) {
      need = true;
    }
  }
  return need;
}

bool TUpdateProcessor::RedirectClientExe(std::string& localFile) {
  if (gOwnExeUpdate == TOwnExeUpdate::InPlace) return false;
  std::string exeName = ExtractFileName(ExePath());
  if (exeName.empty() || !SameText(localFile, exeName)) return false;
  // The executable's own spelling: the hand-off starts exactly this name.
  localFile = exeName + kNewExeSuffix;
  return true;
}

void TUpdateProcessor::Pause(int milliseconds) {
  // The worker thread has no windows of its own to keep alive; it only waits, unless the player
  // asks it to stop.
  if (!StartupUpdateDone) return;
  for (int i = 0; i < 10 && !StopRequested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 10));
}

void TUpdateProcessor::ReportUndoneClientUpdate() {
  if (!TakeClientUpdateUndone()) return;
  OnEvent(kUpdEventLine, Ansi(kClientUpdateUndoneText));
  if (Debug) Debug->LogError(Ansi(kClientUpdateUndoneText), true);
}

bool TUpdateProcessor::ReportInstalledClientSkipped() {
  OnEvent(kUpdEventLine, Ansi(kInstalledClientSkippedText));
  OnEvent(kUpdEventLine, "");
  if (Debug) Debug->LogInfo(Ansi(kInstalledClientSkippedText));
  return true;
}

bool TUpdateProcessor::UpdatePackage(const TUpdatePackageDesc& package, bool& listFailed) {
  TListOutcome outcome = TListOutcome::Reached;
  const bool result = UpdatePackage(package, outcome);
  listFailed = outcome == TListOutcome::Failed;
  return result;
}

bool TUpdateProcessor::UpdatePackage(const TUpdatePackageDesc& package, TListOutcome& outcome) {
  outcome = TListOutcome::Reached;
  OnEvent(kUpdEventPackage, package.Title);
  const bool clientPackage = IsClientPackage(package);
  // An installed program is updated by whoever installed it: its folder is not ours to write,
  // so the site is not even asked, and the run learns nothing of the site from it.
  if (clientPackage && IsInstalledLayout()) {
    outcome = TListOutcome::Skipped;
    return ReportInstalledClientSkipped();
  }
  if (clientPackage) ReportUndoneClientUpdate();
  if (StopRequested()) return CancelExit();

  OnEvent(kUpdEventStep, Ansi("Запрос свежих обновлений"));
  const bool changed = CheckBuild(package.BuildURL, package.Id);
  // A stop ends the build page's request at once; its empty answer is no new build.
  if (StopRequested()) return CancelExit();
  if (!changed) {
    OnEvent(kUpdEventResult, Ansi(" нет."));
    Pause(500);
    return true;
  }

  std::unique_ptr<TMemoryStream> list;
  bool loaded = false;
  bool undecodable = false;
  try {
    loaded = GetLoader().Get(package.FileListURL, list, true);
  } catch (const std::exception& e) {
    // A compressed list that does not decode is a list that did not come, like any other:
    // the run goes on with the next package.
    undecodable = true;
    if (Debug)
      Debug->LogError(
          Ansi("Список файлов не распакован: ") + e.what() + " - " + package.FileListURL, true);
  }
  if (!loaded) {
    if (StopRequested()) return CancelExit();
    const std::string text = Ansi("ошибка: загрузить не удалось (") + package.FileListURL + ").";
    if (undecodable)
      ReportError(text);
    else
      ReportLoadFailure(Logger, GetLoader().LastTrouble(), text);
    outcome = TListOutcome::Failed;
    Pause(3000);
    return true;
  }
  OnEvent(kUpdEventResult, Ansi("новый список файлов получен"));
  if (StopRequested()) return CancelExit();

  std::unique_ptr<TClientPackageFiles> client;
  if (clientPackage)
    client = std::make_unique<TClientPackageFiles>(
        GetLoader(), package, AppSettings ? AppSettings->GetClientVersion() : std::string());
  // The client's few files come over one connection: checking one of them may fetch the
  // emulator's manifest between two downloads.
  TPackageWalk walk(*this, package, SplitTextLines(list->View()),
                    client ? 1 : ReadUpdateConnections(), client.get());
  list.reset();
  if (!walk.Run()) return CancelExit();
  if (Logger) Logger->OnDownloading(1);
  if (!walk.AnyFailed()) SaveBuild(package.Id);
  OnEvent(kUpdEventLine, "");
  return true;
}

}  // namespace velm
