/*
 * Lends loaders under a cap. Borrow takes an idle loader first, makes a new one while fewer than
 * the capacity exist, and otherwise waits for one to come back. Each TLease returns its loader
 * through GiveBack when it is destroyed or overwritten, and that wakes one waiter. The pool must
 * outlive every lease it made.
 */
#include "net/LoaderPool.h"

#include <chrono>

namespace velm {

TLoaderPool::TLoaderPool(size_t capacity) : fCapacity(capacity) {}

TLoaderPool::~TLoaderPool() = default;

TLoaderPool::TLease::TLease(TLease&& other) noexcept {
  *this = std::move(other);
}

TLoaderPool::TLease& TLoaderPool::TLease::operator=(TLease&& other) noexcept {
  if (this != &other) {
    // A lease that already holds a loader returns it before taking the other's, so no loader is
    // dropped.
    if (fLoader) fPool->GiveBack(std::move(fLoader));
    fPool = other.fPool;
    fLoader = std::move(other.fLoader);
  }
  return *this;
}

TLoaderPool::TLease::~TLease() {
  if (fLoader) fPool->GiveBack(std::move(fLoader));
}

TLoaderPool::TLease TLoaderPool::Borrow(int waitMs) {
  TLease lease;
  lease.fPool = this;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::unique_lock<std::mutex> lock(fMutex);
  for (;;) {
    if (!fIdle.empty()) {
      lease.fLoader = std::move(fIdle.back());
      fIdle.pop_back();
      return lease;
    }
    if (fMade < fCapacity) {
      ++fMade;
      lock.unlock();
      lease.fLoader = std::make_unique<TDataLoader>();
      return lease;
    }
    // On a timeout the lease comes back empty only if nothing went idle meanwhile; a wakeup with
    // no idle loader loops and waits again.
    if (fReturned.wait_until(lock, deadline) == std::cv_status::timeout && fIdle.empty())
      return lease;
  }
}

size_t TLoaderPool::Made() {
  std::lock_guard<std::mutex> lock(fMutex);
  return fMade;
}

void TLoaderPool::GiveBack(std::unique_ptr<TDataLoader> loader) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fIdle.push_back(std::move(loader));
  }
  fReturned.notify_one();
}

}  // namespace velm
