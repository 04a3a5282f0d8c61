// Loaders lent to threads that fetch at the same time: at most Capacity of them exist, and each
// goes back to the pool with its kept-alive connection for the next borrower.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/DataLoader.h"

namespace velm {

class TLoaderPool {
 public:
  explicit TLoaderPool(size_t capacity);
  ~TLoaderPool();
  TLoaderPool(const TLoaderPool&) = delete;
  TLoaderPool& operator=(const TLoaderPool&) = delete;

  // One loader, for one thread, until the lease goes.
  class TLease {
   public:
    TLease() = default;
    TLease(TLease&& other) noexcept;
    TLease& operator=(TLease&& other) noexcept;
    ~TLease();
    explicit operator bool() const { return fLoader != nullptr; }
    TDataLoader& operator*() const { return *fLoader; }
    TDataLoader* operator->() const { return fLoader.get(); }

   private:
    friend class TLoaderPool;
    TLoaderPool* fPool = nullptr;
    std::unique_ptr<TDataLoader> fLoader;
  };

  // A loader as soon as one is free (or may be made), waiting at most waitMs; an empty lease
  // when none came free in time.
  TLease Borrow(int waitMs);
  // Loaders made so far.
  size_t Made();

 private:
  void GiveBack(std::unique_ptr<TDataLoader> loader);

  const size_t fCapacity;
  std::mutex fMutex;
  std::condition_variable fReturned;
  std::vector<std::unique_ptr<TDataLoader>> fIdle;
  size_t fMade = 0;
};

}  // namespace velm
