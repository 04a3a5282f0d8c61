/*
 * Runs the date callback for queued (url, local file) pairs on worker threads that Queue starts
 * lazily, up to fThreadCount. All shared state sits under fMutex. fChanged wakes workers when a
 * job arrives or the queries stop, and wakes WaitIdle when a job ends.
 */
#include "update/DateQueries.h"

#include <chrono>
#include <exception>
#include <utility>

namespace velm {

TDateQueries::TDateQueries(TDateFile date, std::size_t threads, std::size_t maxWaiting)
    : fDate(std::move(date)), fThreadCount(threads), fMaxWaiting(maxWaiting) {}

TDateQueries::~TDateQueries() {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fStop = true;
    // Files still queued are dropped and never dated; workers check fStop first and return without
    // taking any.
    fJobs.clear();
  }
  fChanged.notify_all();
  // A join waits for a running callback to return, so the callback has to notice Stopping() to end
  // soon.
  for (std::thread& t : fThreads) t.join();
}

bool TDateQueries::Queue(std::string url, std::string localFile) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    // With fMaxWaiting 0, every file is refused.
    if (fStop || fJobs.size() >= fMaxWaiting) return false;
    fJobs.push_back({std::move(url), std::move(localFile)});
    // A thread more while all are busy, up to their number.
    if (fThreads.size() < fThreadCount && fRunning + fJobs.size() > fThreads.size())
      fThreads.emplace_back([this] { Run(); });
  }
  fChanged.notify_one();
  return true;
}

bool TDateQueries::Stopping() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fStop;
}

bool TDateQueries::WaitIdle(int waitMs) {
  std::unique_lock<std::mutex> lock(fMutex);
  return fChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                           [this] { return fJobs.empty() && fRunning == 0; });
}

void TDateQueries::Run() {
  std::unique_lock<std::mutex> lock(fMutex);
  for (;;) {
    // fStop is tested before the queue, so a stop ends a worker even while jobs remain.
    fChanged.wait(lock, [this] { return fStop || !fJobs.empty(); });
    if (fStop) return;
    TJob job = std::move(fJobs.front());
    fJobs.pop_front();
    ++fRunning;
    // Unlocked during the query so Queue, WaitIdle and the other workers are not held up.
    lock.unlock();
    try {
      fDate(job.Url, job.LocalFile);
    } catch (const std::exception&) {
      // A failed query leaves the fallback date; the next file is asked all the same.
    }
    lock.lock();
    --fRunning;
    // notify_all, because WaitIdle and idle workers wait on the same condition variable.
    fChanged.notify_all();
  }
}

}  // namespace velm
