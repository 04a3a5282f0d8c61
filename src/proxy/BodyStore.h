// The relayed body of a missing mirror file, kept in memory to be stored as the file. It keeps
// at most kMaxMissStoreBytes, and all stores together at most kMaxMissStoreBytesTogether: past
// either it lets go of what it held and keeps nothing more (the relay to the browser goes on),
// and says so in the debug log (the shared ceiling once per burst).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/MemoryStream.h"

namespace velm {

class TBodyStore {
 public:
  // url: the address the body came from, for the log line.
  explicit TBodyStore(std::string url) : fUrl(std::move(url)) {}
  ~TBodyStore();
  TBodyStore(const TBodyStore&) = delete;
  TBodyStore& operator=(const TBodyStore&) = delete;

  void Add(std::string_view bytes);
  // True once the body grew past the limit: nothing of it is to be stored.
  bool Dropped() const { return fDropped; }
  // Forgets what was kept (a body cut off is not to be stored either).
  void Clear();
  TMemoryStream& Stream() { return fStream; }
  size_t Size() const { return fStream.Size(); }
  // What all stores hold now.
  static int64_t HeldTogether();

 private:
  TMemoryStream fStream;
  std::string fUrl;
  bool fDropped = false;
  int64_t fCounted = 0;  // this store's share of the shared ceiling

  void Release();
  void Drop(const std::string& why);
};

}  // namespace velm
