#include "proxy/BodyStore.h"

#include <algorithm>
#include <atomic>

#include "common/Debug.h"
#include "proxy/ProxyLimits.h"

namespace velm {
namespace {

// The smallest step a store's buffer grows by.
constexpr int64_t kMissStoreGrowthStep = int64_t{1} << 20;
// What all stores hold together (their buffers' capacity).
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
  const auto held = static_cast<int64_t>(fStream.Size());
  if (held + size > kMaxMissStoreBytes) {
    Drop("larger than " + std::to_string(kMaxMissStoreBytes) + " bytes");
    return;
  }
  TByteBuffer& buffer = fStream.Bytes();
  if (static_cast<std::size_t>(held + size) > buffer.capacity()) {
    // The buffer grows by doubling; while it moves, the old and the new one are both held, and
    // both count against the shared ceiling.
    const int64_t grown = std::min<int64_t>(
        std::max<int64_t>(
            {held + size, static_cast<int64_t>(buffer.capacity()) * 2, kMissStoreGrowthStep}),
        kMaxMissStoreBytes);
    if (gHeldTogether.fetch_add(grown) + grown > kMaxMissStoreBytesTogether) {
      gHeldTogether.fetch_sub(grown);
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
    buffer.reserve(static_cast<std::size_t>(grown));
    Release();
    fCounted = grown;
  }
  fStream.Write(bytes);
}

void TBodyStore::Clear() {
  fStream.Clear();
  Release();
}

}  // namespace velm
