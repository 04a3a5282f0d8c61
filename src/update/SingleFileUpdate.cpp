#include "update/SingleFileUpdate.h"

#include <chrono>
#include <exception>

#include "common/AppSettings.h"
#include "net/DataLoader.h"
#include "net/LoaderPool.h"
#include "net/URLCoding.h"
#include "platform/AtomicFile.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"
#include "update/DateQueries.h"
#include "update/MissClaims.h"
#include "update/TextLines.h"

namespace velm {

TRefreshedFiles* RefreshedFiles = nullptr;
TUpdateProcessor* SingleFileUpdater = nullptr;

namespace {

std::unique_ptr<TRefreshedFiles> gRefreshedFiles;
std::unique_ptr<TSingleFileUpdateLogger> gSingleFileLogger;
std::unique_ptr<TUpdateProcessor> gSingleFileUpdater;

// How long a one-file query waits for one of the processor's loaders to come free.
constexpr int kQueryLoaderWaitMs = 60000;
// A one-file query from its start to its answer's last byte: a site trickling the answer must
// not hold a query for long, while others wait behind it.
constexpr int kDateQueryMs = 30000;
// A one-file answer is the list's first line and the file's line: a few hundred bytes. A site
// answering it with a body without end (or a picture) must not hold six loaders' worth of it.
constexpr int64_t kMaxOneFileAnswerBytes = 64 * 1024;

std::string AsciiLowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

bool TRefreshedFiles::Contains(const std::string& localPath) {
  std::string key = LowerCase(localPath);
  std::lock_guard<std::mutex> lock(fLock);
  return fFiles.count(key) != 0;
}

void TRefreshedFiles::Add(const std::string& localPath) {
  std::string key = LowerCase(localPath);
  std::lock_guard<std::mutex> lock(fLock);
  fFiles.insert(std::move(key));
}

size_t TRefreshedFiles::Count() {
  std::lock_guard<std::mutex> lock(fLock);
  return fFiles.size();
}

void InitializeUpdateProcessor() {
  gRefreshedFiles = std::make_unique<TRefreshedFiles>();
  RefreshedFiles = gRefreshedFiles.get();
}

void FinalizeUpdateProcessor() {
  SingleFileUpdater = nullptr;
  gSingleFileUpdater.reset();
  gSingleFileLogger.reset();
  RefreshedFiles = nullptr;
  gRefreshedFiles.reset();
}

void CreateSingleFileUpdater() {
  SingleFileUpdater = nullptr;
  gSingleFileUpdater.reset();
  gSingleFileLogger = std::make_unique<TSingleFileUpdateLogger>();
  gSingleFileUpdater = std::make_unique<TUpdateProcessor>(gSingleFileLogger.get());
  SingleFileUpdater = gSingleFileUpdater.get();
}

bool IsFileRefreshed(const std::string& localPath) {
  return RefreshedFiles && RefreshedFiles->Contains(localPath);
}

void AddRefreshedFile(const std::string& localPath) {
  if (RefreshedFiles) RefreshedFiles->Add(localPath);
}

bool TUpdateProcessor::UpdateSingleFile(const std::string& url, const std::string& localFile,
                                        TMemoryStream& data) {
  if (url.empty() || url.back() == '/') return false;
  {
    // It appears dated as a file this build's one-file update stored (NeedsUpdate knows that
    // stamp), never with today's date; the site's own date follows when its query answers.
    TAtomicFile file(localFile);
    file.Write(data.Memory(), data.Size());
    file.SetDate(BuildToDate(NewBuild));
    file.Commit();
  }
  // Browsers that missed the same file meanwhile are answered from the mirror now.
  MissStored(localFile);
  // A queue too long to take it leaves the file with the build's date, not refreshed.
  fDateQueries->Queue(url, localFile);
  return true;
}

bool TUpdateProcessor::WaitDateQueries(int waitMs) {
  return fDateQueries->WaitIdle(waitMs);
}

void TUpdateProcessor::DateSingleFile(const std::string& url, const std::string& localFile) {
  const std::string address = AsciiLowerCase(DecodeURL(url));

  const TUpdatePackageDesc* package = nullptr;
  if (AppSettings) {
    for (const TUpdatePackageDesc& p : AppSettings->Packages) {
      if (p.Matches(address)) {
        package = &p;
        break;
      }
    }
  }
  TDateTime date = 0;
  if (package && QuerySiteDate(*package, address, date)) {
    SetFileDate(localFile, date);
    AddRefreshedFile(localFile);
  }
}

bool TUpdateProcessor::QuerySiteDate(const TUpdatePackageDesc& package, const std::string& address,
                                     TDateTime& date) {
  std::string rel =
      address.size() > package.SiteRoot.size() ? address.substr(package.SiteRoot.size()) : "";
  // Misses of different files ask side by side, each over a loader of its own.
  TLoaderPool::TLease loader = fQueryLoaders->Borrow(kQueryLoaderWaitMs);
  if (!loader) return false;
  // A site trickling its answer, or the program ending, stops the query.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDateQueryMs);
  loader->SetStopCheck([this, deadline] {
    return std::chrono::steady_clock::now() > deadline || fDateQueries->Stopping();
  });
  std::string answer;
  bool answered = false;
  try {
    answered = loader->GetString(package.FileQueryURL + rel, answer, false, kMaxOneFileAnswerBytes);
  } catch (const std::exception&) {
    // An answer that does not decode is a failed query like any other.
  }
  loader->SetStopCheck(nullptr);
  if (!answered) return false;
  // The answer is in the file list's form, its first line not read. A server that ignores the
  // query (a mirror serving the list as a plain file) sends the whole list: the file's own line
  // gives its date, never whichever line happens to come first.
  // A whole list may be long: only the line whose name is the file's is parsed.
  std::vector<std::string> lines = SplitTextLines(answer);
  std::string name;
  TDateTime lineDate = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !SameText(line.substr(0, tab), rel)) continue;
    if (ParseFileListLine(lines[i], name, lineDate)) {
      date = lineDate;
      return true;
    }
  }
  return false;
}

}  // namespace velm
