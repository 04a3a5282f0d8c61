/*
 * Keeps a process-wide map from each local file to the shared entry of the claim fetching it,
 * under one mutex and condition variable. ClaimMiss either registers a new entry, which makes the
 * caller the fetcher, or waits on the existing entry's Over flag. MissStored or the fetcher's
 * release sets Over and wakes the waiters.
 */
#include "update/MissClaims.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace velm {

// Read and written only under gMutex. Once true, it stays true.
struct TMissClaim::TEntry {
  bool Over = false;
};

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
// The fetch under way for each local file.
std::map<std::string, std::shared_ptr<TMissClaim::TEntry>> gClaims;

}  // namespace

TMissClaim& TMissClaim::operator=(TMissClaim&& other) noexcept {
  if (this != &other) {
    Release();
    fFile = std::move(other.fFile);
    fEntry = std::move(other.fEntry);
  }
  return *this;
}

TMissClaim::~TMissClaim() {
  Release();
}

void TMissClaim::Release() {
  if (!fEntry) return;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    fEntry->Over = true;
    auto it = gClaims.find(fFile);
    // The map entry is removed only if it is this claim's own entry.
    if (it != gClaims.end() && it->second == fEntry) gClaims.erase(it);
  }
  fEntry.reset();
  // Waiters wake after the lock is released and find Over set.
  gChanged.notify_all();
}

TMissClaim ClaimMiss(const std::string& localFile, int waitMs) {
  TMissClaim claim;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock<std::mutex> lock(gMutex);
  auto it = gClaims.find(localFile);
  if (it == gClaims.end()) {
    claim.fFile = localFile;
    claim.fEntry = std::make_shared<TMissClaim::TEntry>();
    gClaims.emplace(localFile, claim.fEntry);
    return claim;
  }
  // Held by this waiter, so the fetcher's release cannot free it under the wait.
  std::shared_ptr<TMissClaim::TEntry> other = it->second;
  // A timeout also ends the wait. Once MissStored has run, the entry stays in the map with Over
  // true, so later callers return at once until the fetcher releases it.
  gChanged.wait_until(lock, deadline, [&] { return other->Over; });
  // fEntry is empty here, so Fetcher() is false and destroying this claim releases nothing.
  return claim;
}

void MissStored(const std::string& localFile) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gClaims.find(localFile);
    // With no claim for the file, there is no one to wake.
    if (it == gClaims.end()) return;
    it->second->Over = true;
  }
  gChanged.notify_all();
}

size_t ClaimedMisses() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gClaims.size();
}

}  // namespace velm
