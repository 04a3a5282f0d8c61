// The update engine: one package at a time brought up to date from its build page and file list,
// whole runs over every package on a worker thread, and the one-file update the proxy uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DateTime.h"
#include "platform/MemoryStream.h"
#include "update/UpdatePackage.h"

namespace velm {

class TDataLoader;
class TDateQueries;
class TLoaderPool;

// One-file queries of a processor that run at once.
inline constexpr int kSingleFileConnections = 6;
// Files the proxy stored whose dates wait to be asked; past it a file keeps the build's date.
inline constexpr std::size_t kMaxWaitingDateQueries = 1024;

// Kinds of the events a processor reports.
enum : uint8_t {
  kUpdEventPackage = 0,   // start of a package; the text is its title
  kUpdEventLine = 1,      // a whole line, possibly empty
  kUpdEventStep = 2,      // a step begins
  kUpdEventResult = 3,    // result of the current step
  kUpdEventError = 4,     // an error of the current step
  kUpdEventDownload = 5,  // a download is about to start; no text
};

// How the downloads of one package go.
struct TDownloadProgress {
  size_t FilesToFetch = 0;  // files of the list that need downloading
  size_t FilesDone = 0;     // of those, fetched or failed
  uint64_t Bytes = 0;       // bytes received for them so far
};

// Where a processor reports its progress. OnEvent, OnDownloading, CancelUpdate and
// OnDownloadProgress are called on the thread that runs the update; RefreshUpdateProgress on the
// thread that waits for a threaded run (RunUpdate).
class IUpdateLogger {
 public:
  virtual ~IUpdateLogger() = default;
  virtual void OnEvent(uint8_t kind, const std::string& text) = 0;
  virtual void OnDownloading(double progress) = 0;
  // Asked often while a run goes on; true ends the downloads under way at once.
  virtual bool CancelUpdate() = 0;
  virtual void RefreshUpdateProgress() = 0;
  // Whenever files of a package come in (counts and bytes for a terminal's progress bar); the
  // log lines do not depend on it.
  virtual void OnDownloadProgress(const TDownloadProgress&) {}
};

// What a package's update made of the site: its list came (or its build was unchanged), its list
// failed, or the package was not asked for at all (an installed program's client package), which
// counts neither way when a run decides whether every list failed.
enum class TListOutcome { Reached, Failed, Skipped };

// Suffix under which a new client executable is stored beside the running one.
inline constexpr const char* kNewExeSuffix = ".new-exe";

// How the running program takes a new build of its own executable from the client package. The
// client hands over: the file lands as NAME.new-exe, ClientUpdated is set and the self-update
// puts it in place with a way back. A program that keeps no window and no hand-over (velm-proxy)
// has it renamed over its own file once checked, like any other client file: it goes on running
// the build it started as, and its next start runs the new one.
enum class TOwnExeUpdate { HandOver, InPlace };
void SetOwnExeUpdate(TOwnExeUpdate mode);
TOwnExeUpdate OwnExeUpdate();

class TUpdateProcessor {
 public:
  // The logger is not owned; it must outlive the processor.
  explicit TUpdateProcessor(IUpdateLogger* logger);
  ~TUpdateProcessor();
  TUpdateProcessor(const TUpdateProcessor&) = delete;
  TUpdateProcessor& operator=(const TUpdateProcessor&) = delete;

  // The processor's loader, created on first use and kept, so that its kept-alive connections
  // serve every request of the processor; a stop the logger asks for ends its requests at once.
  TDataLoader& GetLoader();

  // Brings one package up to date. False only when the user cancelled; outcome tells whether
  // the site was reached, the file list could not be loaded, or the package was skipped.
  bool UpdatePackage(const TUpdatePackageDesc& package, TListOutcome& outcome);
  // The same, listFailed true only when the file list could not be loaded.
  bool UpdatePackage(const TUpdatePackageDesc& package, bool& listFailed);
  // Reads the stored and the site's build; true when the package must be examined.
  bool CheckBuild(const std::string& buildURL, int id);
  // Stores NewBuild as the package's build.
  void SaveBuild(int id);
  // True when the local file must be downloaded to match the site's date.
  bool NeedsUpdate(const std::string& localFile, TDateTime siteDate);
  // Diverts the running executable's own list entry to its ".new-exe" name (only when the
  // program hands over, TOwnExeUpdate::HandOver).
  bool RedirectClientExe(std::string& localFile);
  void ReportError(const std::string& text);
  // Waits between packages during background runs (a stop request ends the wait); the start-up
  // run does not wait.
  void Pause(int milliseconds);

  // A whole run: every package in order (only the background ones once start-up is over).
  void UpdateAll();
  // Runs UpdateAll on a worker thread and waits for it, refreshing the logger about every 100 ms.
  // Not to be entered again while a run is in progress.
  void RunUpdate();
  // True when "CurrentVersion" differs from the client's version text.
  bool ClientVersionChanged();
  void SaveClientVersion();

  // Stores a body the proxy fetched, with the date of the build, and wakes the browsers waiting
  // for it; false when nothing was stored (a folder's address). The site's date is asked beside
  // the caller, by up to kSingleFileConnections queries at once over loaders of their own, and
  // applied when it comes: the file is then recorded as refreshed.
  bool UpdateSingleFile(const std::string& url, const std::string& localFile, TMemoryStream& data);
  // Waits until no date query is queued or running, at most waitMs; true when none is.
  bool WaitDateQueries(int waitMs);
  // Taken by anyone who uses GetLoader() of a processor from several threads (the statistics
  // request uses SingleFileUpdater's loader).
  std::mutex& LoaderLock() { return fLoaderLock; }

  IUpdateLogger* Logger;
  std::string NewBuild;
  std::string OldBuild;
  std::atomic<bool> Finished{false};
  bool FullCheck = false;
  bool AllListsFailed = false;

 private:
  friend class TPackageWalk;

  void OnEvent(uint8_t kind, const std::string& text);
  // The site's date of a file from its package's one-file query.
  bool QuerySiteDate(const TUpdatePackageDesc& package, const std::string& address,
                     TDateTime& date);
  // Asks the site for the date of a file stored by UpdateSingleFile and applies it.
  void DateSingleFile(const std::string& url, const std::string& localFile);
  bool StopRequested();
  bool CancelExit();
  // The line of a client update that the self-update undid, once.
  void ReportUndoneClientUpdate();
  // The client package of an installed program: skipped, said on the splash and in the log.
  bool ReportInstalledClientSkipped();

  std::unique_ptr<TDataLoader> fLoader;
  std::mutex fLoaderLock;
  std::unique_ptr<TLoaderPool> fQueryLoaders;
  // Declared after the loaders they use, so that they end first.
  std::unique_ptr<TDateQueries> fDateQueries;
};

}  // namespace velm
