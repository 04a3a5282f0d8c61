// Puts whole downloaded files in place on a thread of its own, one after the other in the order
// they were handed over. Each commit waits for the disk (the file's and its folder's flush, about
// a millisecond each); the thread that drives the downloads meanwhile keeps them going.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velm {

class TAtomicFile;

class TFileCommitter {
 public:
  struct TCommitted {
    size_t Tag = 0;
    bool Ok = false;  // in place; a failure is in the debug log
  };

  TFileCommitter();
  // Commits what was handed over and not yet committed (those files are whole and checked),
  // then ends the thread.
  ~TFileCommitter();
  TFileCommitter(const TFileCommitter&) = delete;
  TFileCommitter& operator=(const TFileCommitter&) = delete;

  void Commit(size_t tag, std::unique_ptr<TAtomicFile> file);
  // Files handed over whose commit has not been collected yet.
  size_t Pending() const;
  // The commits ended since the last call, waiting at most waitMs for one while any is pending.
  std::vector<TCommitted> Collect(int waitMs);

 private:
  struct TJob {
    size_t Tag;
    std::unique_ptr<TAtomicFile> File;
  };
  void Loop();

  mutable std::mutex fMutex;
  std::condition_variable fWork, fEnded;
  std::deque<TJob> fQueue;
  std::vector<TCommitted> fEndedJobs;
  size_t fPending = 0;
  bool fQuit = false;
  std::thread fThread;  // last: it starts once the rest is made
};

}  // namespace velm
