#include "update/PackageWalk.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <set>

#include "common/Debug.h"
#include "net/DataLoader.h"
#include "platform/AtomicFile.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"
#include "platform/ProgramPath.h"
#include "update/ClientPackage.h"
#include "update/FileCommitter.h"
#include "update/LoadFailureReport.h"
#include "update/UpdatePackage.h"

namespace velm {
namespace {

// The most whole files that wait to be put in place before the walk starts no more downloads.
constexpr size_t kMaxPendingCommits = 64;

}  // namespace

TPackageWalk::TPackageWalk(TUpdateProcessor& processor, const TUpdatePackageDesc& package,
                           std::vector<std::string> lines, int connections,
                           TClientPackageFiles* client)
    : fProcessor(processor),
      fPackage(package),
      fLines(std::move(lines)),
      fLoader(processor.GetLoader()),
      fClient(client),
      fTotal(fLines.empty() ? 0 : fLines.size() - 1) {
  fLoader.SetConnections(connections);
  fBytesBefore = fLoader.BytesReceived();
}

TPackageWalk::~TPackageWalk() {
  fLoader.AbortAll();
  // Files whole and checked before a stop still go in place, and a client file among them still
  // counts as updated.
  while (fCommitter && fCommitter->Pending() > 0) CollectCommits(kDataLoaderStopCheckMs);
  // Between runs the processor keeps one kept-alive connection, as it did before the walk.
  fLoader.SetConnections(1);
}

bool TPackageWalk::Run() {
  if (!DecideAll()) return false;
  ReportProgress();
  std::vector<TLoadResult> done;
  while (!ReportReady()) {
    if (fProcessor.StopRequested()) return false;
    StartDownloads();
    done.clear();
    fLoader.Work(kDataLoaderStopCheckMs, done);
    // Downloads a stop has ended are neither stored nor told.
    if (fProcessor.StopRequested()) return false;
    for (TLoadResult& result : done) Land(result);
    // With no download under way, or none to be started, only a commit can move the walk on.
    CollectCommits(fLoader.Busy() > 0 && !CommitsFull() ? 0 : kDataLoaderStopCheckMs);
    ReportProgress();
  }
  return true;
}

// Every line in list order, as the walk over one connection decided them; a line whose file an
// earlier line of this list downloads is decided only when that download is done.
bool TPackageWalk::DecideAll() {
  std::set<std::string> written;
  for (size_t i = 1; i < fLines.size(); ++i) {
    TFile file;
    std::string name;
    if (!ParseFileListLine(fLines[i], name, file.SiteDate)) continue;
    file.LocalFile = LocalPathOf(fPackage, name);
    // The list comes from the network: a name that would leave the program folder is skipped,
    // and so is anything in the client package that is not one of the client's own files.
    if (file.LocalFile.empty() || (fClient && !fClient->Admit(file.LocalFile))) continue;
    file.ListedAs = file.LocalFile;
    file.Line = i;
    file.Address = fPackage.SiteRoot + name;
    if (fProcessor.StopRequested()) return false;
    std::string target = file.LocalFile;
    fProcessor.RedirectClientExe(target);
    if (written.contains(file.LocalFile) || written.contains(target)) {
      written.insert(target);
      fFiles.push_back(std::move(file));
      continue;
    }
    Decide(file);
    if (file.State == TState::Current) continue;
    written.insert(file.LocalFile);
    fFiles.push_back(std::move(file));
  }
  return true;
}

void TPackageWalk::Decide(TFile& file) {
  if (!fProcessor.NeedsUpdate(file.LocalFile, file.SiteDate)) {
    file.State = TState::Current;
    return;
  }
  file.IsClient = fProcessor.RedirectClientExe(file.LocalFile);
  file.State = TState::Wanted;
  ++fProgress.FilesToFetch;
}

bool TPackageWalk::CommitsFull() const {
  return fCommitter && fCommitter->Pending() >= kMaxPendingCommits;
}

void TPackageWalk::StartDownloads() {
  // A disk slower than the site: no more downloads until the files waiting for it have gone in
  // place, each of which holds two descriptors meanwhile.
  if (CommitsFull()) return;
  while (!fLateStarts.empty() && StartDownload(fLateStarts.front()))
    fLateStarts.erase(fLateStarts.begin());
  for (; fNextStart < fFiles.size(); ++fNextStart) {
    const TState state = fFiles[fNextStart].State;
    if (state == TState::Wanted && !StartDownload(fNextStart)) return;
  }
}

bool TPackageWalk::StartDownload(size_t index) {
  TFile& file = fFiles[index];
  // The body goes to a temporary file beside its target as it comes; the target is replaced
  // only once the file is whole (and, in the client package, checked).
  SweepFolderOf(file.LocalFile);
  if (!fLoader.StartToFile(index, file.Address, file.LocalFile, false, kMaxFileSize)) return false;
  file.State = TState::Running;
  fProcessor.OnEvent(kUpdEventDownload, "");
  return true;
}

void TPackageWalk::Land(TLoadResult& result) {
  if (result.Tag >= fFiles.size()) return;
  TFile& file = fFiles[result.Tag];
  file.State = TState::Landed;
  ++fProgress.FilesDone;
  file.Failure = result.Ok ? Prepare(file, *result.File) : TFailure::Download;
  // The build that did not start is left out on purpose: the package's build is still stored.
  if (file.Failure == TFailure::FailedBuild) return;
  if (file.Failure != TFailure::None) {
    file.Trouble = result.Trouble;
    fAnyFailed = true;
    return;
  }
  file.Size = static_cast<int32_t>(std::min<uint64_t>(result.File->Size(), INT32_MAX));
  file.State = TState::Committing;
  if (!fCommitter) fCommitter = std::make_unique<TFileCommitter>();
  fCommitter->Commit(result.Tag, std::move(result.File));
}

void TPackageWalk::CollectCommits(int waitMs) {
  if (!fCommitter) return;
  for (const TFileCommitter::TCommitted& c : fCommitter->Collect(waitMs)) {
    TFile& file = fFiles[c.Tag];
    file.State = TState::Landed;
    if (!c.Ok) {
      // Not put in place (a full disk, a folder in the way): a failed download like any other.
      file.Failure = fClient ? TFailure::Install : TFailure::Download;
      fAnyFailed = true;
    } else if (file.IsClient) {
      ClientUpdated = true;
    }
  }
}

TPackageWalk::TFailure TPackageWalk::Prepare(TFile& file, TAtomicFile& body) {
  if (fClient) {
    // The client's files are checked in their temporary file, through the descriptor the rename
    // puts in place: the bytes checked are the bytes installed.
    const TClientPackageFiles::TVerdict verdict = fClient->Check(body.Descriptor(), file.ListedAs);
    if (!verdict.Refused.empty()) {
      if (Debug)
        Debug->LogError(
            Ansi("Обновление клиента: ") +
                (verdict.FailedBuild ? std::string() : Ansi(kSignatureRefusedText) + " (") +
                verdict.Refused + (verdict.FailedBuild ? "" : ")") + " - " + file.ListedAs + ", " +
                file.Address,
            true);
      return verdict.FailedBuild ? TFailure::FailedBuild : TFailure::Refused;
    }
    if (TClientPackageFiles::IsExecutable(file.ListedAs))
      body.SetMode(TClientPackageFiles::kExecutableMode);
  }
  // The file appears under its name with the site's date, never with today's.
  file.DateFailed = !body.SetDate(file.SiteDate);
  return TFailure::None;
}

void TPackageWalk::SweepFolderOf(const std::string& file) {
  std::string folder = ExtractFilePath(file);
  if (folder.empty()) folder = "./";
  if (!fSwept.insert(folder).second) return;
  RemoveStaleTemporaries(folder);
}

bool TPackageWalk::ReportReady() {
  for (; fNextLine < fLines.size(); ++fNextLine, fLineProgressTold = false) {
    if (!fLineProgressTold && fTotal > 0 && fProcessor.Logger)
      fProcessor.Logger->OnDownloading(double(fNextLine - 1) / double(fTotal));
    fLineProgressTold = true;
    if (fNextFile >= fFiles.size() || fFiles[fNextFile].Line != fNextLine) continue;
    TFile& file = fFiles[fNextFile];
    if (file.State == TState::Undecided) {
      // Every earlier line is done: the file is as the walk over one connection would find it.
      Decide(file);
      if (file.State == TState::Wanted) fLateStarts.push_back(fNextFile);
    }
    if (file.State == TState::Wanted || file.State == TState::Running ||
        file.State == TState::Committing)
      return false;
    if (file.State == TState::Landed) ReportFile(file);
    ++fNextFile;
  }
  return true;
}

void TPackageWalk::ReportFile(const TFile& file) {
  fProcessor.OnEvent(kUpdEventStep, Ansi("Загрузка ") + ExtractFileName(file.LocalFile));
  switch (file.Failure) {
    case TFailure::None:
      break;
    case TFailure::Download:
      ReportLoadFailure(fProcessor.Logger, file.Trouble, Ansi("ошибка: загрузить не удалось"));
      return;
    case TFailure::Refused:
      fProcessor.ReportError(Ansi(kSignatureRefusedText));
      return;
    case TFailure::FailedBuild:
      fProcessor.OnEvent(kUpdEventResult, Ansi(kFailedBuildSkippedText));
      return;
    case TFailure::Install:
      fProcessor.ReportError(Ansi("ошибка: загрузить не удалось"));
      return;
  }
  const int kb = (file.Size + 1000) / 1024;
  // "Oк": a Latin capital O, then the Cyrillic small letter ka.
  fProcessor.OnEvent(kUpdEventResult, "[" + std::to_string(kb) + "kb]. O" + Ansi("к"));
  if (file.DateFailed)
    fProcessor.ReportError(Ansi("не удалось исправить дату у файла ") + "\"" + file.LocalFile +
                           "\"");
}

void TPackageWalk::ReportProgress() {
  if (!fProcessor.Logger || fProgress.FilesToFetch == 0) return;
  fProgress.Bytes = fLoader.BytesReceived() - fBytesBefore;
  fProcessor.Logger->OnDownloadProgress(fProgress);
}

}  // namespace velm
