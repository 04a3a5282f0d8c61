// The files of one package's list brought up to date. Every line is decided first, in list
// order: skipped, current, or to fetch. The files to fetch then come over up to Connections
// connections at once; each is written to a temporary file beside its target as it comes, and
// once whole it is dated and renamed over the target (TAtomicFile) by a thread of its own, so the
// wait for the disk does not hold the downloads (TFileCommitter). The log tells the lines in
// list order, each once it and every line before it are done, with the texts and the progress of
// a walk over one connection. In the client package only the client's own files are taken, and
// each is checked in its temporary file before it is renamed over its target.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/NetTrouble.h"
#include "platform/DateTime.h"
#include "update/UpdateProcessor.h"

namespace velm {

class TAtomicFile;
class TClientPackageFiles;
class TDataLoader;
class TFileCommitter;
struct TLoadResult;

class TPackageWalk {
 public:
  // client: the client package's rules, or nullptr for another package.
  TPackageWalk(TUpdateProcessor& processor, const TUpdatePackageDesc& package,
               std::vector<std::string> lines, int connections, TClientPackageFiles* client);
  // Ends downloads still under way (a stop, or an error that leaves the walk) and lets the
  // extra connections go.
  ~TPackageWalk();
  TPackageWalk(const TPackageWalk&) = delete;
  TPackageWalk& operator=(const TPackageWalk&) = delete;

  // False when the player asked to stop: the downloads under way end at once and nothing more
  // is reported.
  bool Run();
  // A download failed; the package's build is not stored then.
  bool AnyFailed() const { return fAnyFailed; }

 private:
  enum class TState {
    Undecided,  // waits for an earlier download of the same file before it is decided
    Wanted,     // to fetch
    Running,
    Committing,  // whole, checked and dated: being put in place
    Landed,      // fetched and stored, or failed
    Current,
  };
  // Why a landed file is not in place.
  enum class TFailure {
    None,
    Download,     // not fetched or not written: Trouble says why
    Refused,      // a client file whose check failed
    FailedBuild,  // the client executable that did not start before: left out, not a failure
    Install,      // a checked client file that could not replace its target
  };
  // A list line that names a file in the program folder and may need its download.
  struct TFile {
    size_t Line = 0;
    std::string Address;
    std::string ListedAs;   // the local name the list gives
    std::string LocalFile;  // where it goes (the executable's diverted to NAME.new-exe)
    TDateTime SiteDate = 0;
    bool IsClient = false;
    TState State = TState::Undecided;
    TFailure Failure = TFailure::None;
    int32_t Size = 0;
    bool DateFailed = false;
    TNetTrouble Trouble;
  };

  bool DecideAll();
  void Decide(TFile& file);
  void StartDownloads();
  // So many files wait to be put in place that no download is to be started.
  bool CommitsFull() const;
  bool StartDownload(size_t index);
  void Land(TLoadResult& result);
  // Checks a fetched client file and gives a file its mode and date before it is put in place;
  // the failure, if any.
  TFailure Prepare(TFile& file, TAtomicFile& body);
  // Takes the files put in place since the last call, waiting at most waitMs for one.
  void CollectCommits(int waitMs);
  // The first write into a folder in this walk first clears what a killed run left there.
  void SweepFolderOf(const std::string& file);
  // Tells the lines that are done, in order; true once every line is told.
  bool ReportReady();
  void ReportFile(const TFile& file);
  void ReportProgress();

  TUpdateProcessor& fProcessor;
  const TUpdatePackageDesc& fPackage;
  const std::vector<std::string> fLines;
  TDataLoader& fLoader;
  TClientPackageFiles* const fClient;
  const size_t fTotal;

  std::vector<TFile> fFiles;        // in list order
  std::vector<size_t> fLateStarts;  // files decided at their turn, to start before the others
  size_t fNextStart = 0;            // files before it are started (or current, or undecided)
  size_t fNextLine = 1;             // the next line to tell
  size_t fNextFile = 0;             // the first file not yet told
  bool fLineProgressTold = false;   // OnDownloading of fNextLine has gone out
  bool fAnyFailed = false;
  std::set<std::string> fSwept;                // folders cleared of a killed run's temporary files
  std::unique_ptr<TFileCommitter> fCommitter;  // made at the first file to put in place
  TDownloadProgress fProgress;
  uint64_t fBytesBefore = 0;
};

}  // namespace velm
