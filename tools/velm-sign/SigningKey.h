// The publisher's side of client file signatures: key files, signing a file in place, the
// emulator's signed manifest. Used by the velm-sign tool and by the tests that publish signed
// clients; the client itself only verifies (src/signature/ClientSignature.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "signature/ClientSignature.h"

namespace velm {

// A private key file holds the 32-byte Ed25519 seed in hex after a first line naming the format.
inline constexpr std::string_view kKeyFileHeader = "Velmara client signing key (Ed25519 seed)";

struct TSigningKey {
  std::array<uint8_t, 64> Secret{};
  TPublicKey Public{};
};

// Makes a new key pair and writes its private key file (mode 0600). An existing file is never
// overwritten: with keepExisting a valid key file already there counts as success.
bool NewSigningKeyFile(const std::string& path, bool keepExisting, std::string& error);
bool LoadSigningKey(const std::string& path, TSigningKey& key, std::string& error);

// The bytes of a file without its trailer (all of them when it has none).
std::string_view WithoutSignature(std::string_view bytes);
// content followed by its trailer for the release, signed with key.
std::string SignContent(std::string_view content, const TSignedRelease& release,
                        const TSigningKey& key);
// Signs the file in place: an earlier trailer is replaced; the file keeps its permission bits
// and is replaced whole (temporary file renamed over it).
bool SignFileInPlace(const std::string& path, const TSignedRelease& release, const TSigningKey& key,
                     std::string& error);
// Writes the signed manifest of every regular file below folder into folder/SHA256SUMS, signed
// for the manifest's own role ("ruffle/SHA256SUMS") with the release's version and counter.
bool WriteEmulatorManifestFile(const std::string& folder, const TSignedRelease& release,
                               const TSigningKey& key, std::string& error);

// The engine's source file that defines kClientPublicKey.
std::string PublicKeySource(const TPublicKey& key);
std::string HexOf(const uint8_t* data, size_t size);
// A public key from 64 hex digits.
bool ParsePublicKeyHex(std::string_view hex, TPublicKey& key);

// Whole-file helpers.
bool ReadFileBytes(const std::string& path, std::string& bytes);
// Replaces path whole through a temporary file beside it, with the given permission bits.
bool WriteFileBytes(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace velm
