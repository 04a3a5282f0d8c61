// Files the local proxy is fetching because the mirror lacks them. The first browser to miss a
// file fetches it; a browser that misses the same file meanwhile waits until it is stored and is
// then answered from the mirror, so the site sends each missing file once.
#pragma once

#include <memory>
#include <string>

namespace velm {

class TMissClaim {
 public:
  TMissClaim() = default;
  TMissClaim(TMissClaim&& other) noexcept = default;
  TMissClaim& operator=(TMissClaim&& other) noexcept;
  // The fetch is over (stored or not): whoever still waits for it goes on.
  ~TMissClaim();

  // This browser fetches the file; false when another one did, and this one waited for it.
  bool Fetcher() const { return fEntry != nullptr; }

  struct TEntry;

 private:
  friend TMissClaim ClaimMiss(const std::string& localFile, int waitMs);
  void Release();

  std::string fFile;
  std::shared_ptr<TEntry> fEntry;
};

// Claims the fetch of a missing local file. When another browser is fetching it already, waits
// until that one has stored it or given up, at most waitMs, and returns a claim that is no
// fetcher's: the caller then looks in the mirror again.
TMissClaim ClaimMiss(const std::string& localFile, int waitMs);

// The file has been stored: browsers waiting for it go on to the mirror at once, before the
// fetcher has asked the site for its date.
void MissStored(const std::string& localFile);

// Fetches claimed now (tests).
size_t ClaimedMisses();

}  // namespace velm
