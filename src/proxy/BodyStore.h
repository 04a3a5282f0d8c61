// The relayed body of a missing mirror file, kept in memory to be stored as the file. It keeps
// at most kMaxMissStoreBytes: past that it lets go of what it held and keeps nothing more (the
// relay to the browser goes on), and says so once in the debug log.
#pragma once

#include <string>
#include <string_view>

#include "platform/MemoryStream.h"

namespace velm {

class TBodyStore {
 public:
  // url: the address the body came from, for the log line.
  explicit TBodyStore(std::string url) : fUrl(std::move(url)) {}

  void Add(std::string_view bytes);
  // True once the body grew past the limit: nothing of it is to be stored.
  bool Dropped() const { return fDropped; }
  // Forgets what was kept (a body cut off is not to be stored either).
  void Clear() { fStream.Clear(); }
  TMemoryStream& Stream() { return fStream; }
  size_t Size() const { return fStream.Size(); }

 private:
  TMemoryStream fStream;
  std::string fUrl;
  bool fDropped = false;
};

}  // namespace velm
