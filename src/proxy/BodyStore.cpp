#include "proxy/BodyStore.h"

#include <atomic>

#include "common/Debug.h"
#include "proxy/ProxyLimits.h"

namespace velm {
namespace {

// What all stores hold together.
std::atomic<int64_t> gHeldTogether{0};
// Said once per burst: set when the shared ceiling refuses, cleared when nothing is held.
std::atomic<bool> gToldTogether{false};

}  // namespace

TBodyStore::~TBodyStore() {
  Release();
}

int64_t TBodyStore::HeldTogether() {
  return gHeldTogether.load();
}

void TBodyStore::Release() {
  if (fCounted > 0 && gHeldTogether.fetch_sub(fCounted) == fCounted) gToldTogether = false;
  fCounted = 0;
}

void TBodyStore::Drop(const std::string& why) {
  fDropped = true;
  fStream = TMemoryStream();  // the memory goes back at once
  Release();
  if (Debug) Debug->LogError("Body not stored, " + why + " - " + fUrl, true);
}

void TBodyStore::Add(std::string_view bytes) {
  if (fDropped || bytes.empty()) return;
  const auto size = static_cast<int64_t>(bytes.size());
  if (static_cast<int64_t>(fStream.Size()) + size > kMaxMissStoreBytes) {
    Drop("larger than " + std::to_string(kMaxMissStoreBytes) + " bytes");
    return;
  }
  if (gHeldTogether.fetch_add(size) + size > kMaxMissStoreBytesTogether) {
    gHeldTogether.fetch_sub(size);
    const bool first = !gToldTogether.exchange(true);
    fDropped = true;
    fStream = TMemoryStream();
    Release();
    if (first && Debug)
      Debug->LogError("Body not stored, the misses fetched at once would hold more than " +
                          std::to_string(kMaxMissStoreBytesTogether) + " bytes - " + fUrl,
                      true);
    return;
  }
  fCounted += size;
  fStream.Write(bytes);
}

void TBodyStore::Clear() {
  fStream.Clear();
  Release();
}

}  // namespace velm
