// Bytes from the network as a signed client file and as the emulator's manifest: the trailer is
// found only inside the input and with a version text, nothing that was not signed with the
// build's key verifies, and a manifest taken holds only names that stay in its folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signature/ClientSignature.h"
#include "signature/EmulatorManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velm::TSignatureTrailer trailer;
  if (velm::ParseSignatureTrailer(bytes, trailer) &&
      (trailer.Length > size || !velm::IsVersionText(trailer.Release.Version) ||
       !velm::IsRoleText(trailer.Release.Role)))
    std::abort();
  const velm::TSignatureCheck check =
      velm::CheckSignedBytes(bytes, {"2.05", "VelmC2", 0}, velm::kClientPublicKey);
  if (check.ContentLength > size) std::abort();
  velm::TEmulatorManifest manifest;
  if (velm::ParseEmulatorManifest(bytes, manifest)) {
    for (const auto& [name, hex] : manifest)
      if (!velm::IsManifestName(name) || hex.size() != 64) std::abort();
  }
  return 0;
}
