/*
 * Moves TAtomicFile commits onto one thread that the constructor starts. Commit queues a tagged
 * file and counts it as pending. Loop commits the files in FIFO order and records (tag, ok) for
 * each. Collect hands those records back and lowers the count, so Pending covers both queued
 * commits and ended ones not yet collected.
 */
#include "update/FileCommitter.h"

#include <chrono>
#include <exception>

#include "common/Debug.h"
#include "platform/AtomicFile.h"

namespace velm {

TFileCommitter::TFileCommitter() : fThread([this] { Loop(); }) {}

TFileCommitter::~TFileCommitter() {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fQuit = true;
  }
  fWork.notify_all();
  fThread.join();
}

void TFileCommitter::Commit(size_t tag, std::unique_ptr<TAtomicFile> file) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue.push_back({tag, std::move(file)});
    ++fPending;
  }
  fWork.notify_one();
}

size_t TFileCommitter::Pending() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fPending;
}

std::vector<TFileCommitter::TCommitted> TFileCommitter::Collect(int waitMs) {
  std::unique_lock<std::mutex> lock(fMutex);
  // The wait happens only while something is pending and nothing has ended. With nothing pending,
  // Collect returns an empty vector at once.
  if (fPending > 0 && fEndedJobs.empty())
    fEnded.wait_for(lock, std::chrono::milliseconds(waitMs),
                    [this] { return !fEndedJobs.empty(); });
  std::vector<TCommitted> ended;
  ended.swap(fEndedJobs);
  // Pending falls only here, so a finished but uncollected commit still counts.
  fPending -= ended.size();
  return ended;
}

void TFileCommitter::Loop() {
  std::unique_lock<std::mutex> lock(fMutex);
  for (;;) {
    fWork.wait(lock, [this] { return fQuit || !fQueue.empty(); });
    // The loop returns on quit only when the queue is empty, so the destructor's join waits until
    // every handed-over file is committed.
    if (fQueue.empty()) return;
    TJob job = std::move(fQueue.front());
    fQueue.pop_front();
    lock.unlock();
    bool ok = true;
    try {
      job.File->Commit();
    } catch (const std::exception& e) {
      // Not put in place (a full disk, a folder in the way): the caller counts it failed.
      ok = false;
      if (Debug) Debug->LogError(e.what(), true);
    }
    // The file is destroyed before the lock is retaken, so that work does not hold fMutex.
    job.File.reset();
    lock.lock();
    fEndedJobs.push_back({job.Tag, ok});
    fEnded.notify_all();
  }
}

}  // namespace velm
