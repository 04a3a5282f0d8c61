// The site's dates of files the proxy fetched, asked beside the proxy's workers. A worker stores
// the file (with the fallback date) and goes on serving; the file is redated here once the
// site's one-file query answers. A few threads, started on first use, take the queued files in
// order; the queue is bounded, and what does not fit keeps its fallback date.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velm {

class TDateQueries {
 public:
  // date: asks the site for one file's date and applies it (url, local file); it should end
  // soon once stopping() turns true.
  using TDateFile = std::function<void(const std::string& url, const std::string& localFile)>;

  TDateQueries(TDateFile date, std::size_t threads, std::size_t maxWaiting);
  // Stops taking files, lets the running queries see the stop and joins every thread.
  ~TDateQueries();
  TDateQueries(const TDateQueries&) = delete;
  TDateQueries& operator=(const TDateQueries&) = delete;

  // False when the queue is full (the file is not dated) or the queries are stopping.
  bool Queue(std::string url, std::string localFile);
  // True once the queries are stopping: running ones end at their next check.
  bool Stopping() const;
  // Waits until nothing is queued or running (or waitMs has passed); true when idle.
  bool WaitIdle(int waitMs);

 private:
  struct TJob {
    std::string Url, LocalFile;
  };
  void Run();

  const TDateFile fDate;
  const std::size_t fThreadCount;
  const std::size_t fMaxWaiting;
  mutable std::mutex fMutex;
  std::condition_variable fChanged;
  std::deque<TJob> fJobs;
  std::size_t fRunning = 0;
  bool fStop = false;
  std::vector<std::thread> fThreads;
};

}  // namespace velm
