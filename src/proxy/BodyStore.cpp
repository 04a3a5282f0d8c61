#include "proxy/BodyStore.h"

#include "common/Debug.h"
#include "proxy/ProxyLimits.h"

namespace velm {

void TBodyStore::Add(std::string_view bytes) {
  if (fDropped || bytes.empty()) return;
  if (static_cast<int64_t>(fStream.Size() + bytes.size()) > kMaxMissStoreBytes) {
    fDropped = true;
    fStream = TMemoryStream();  // the memory goes back at once
    if (Debug)
      Debug->LogError(
          "Body not stored, larger than " + std::to_string(kMaxMissStoreBytes) + " bytes - " + fUrl,
          true);
    return;
  }
  fStream.Write(bytes);
}

}  // namespace velm
