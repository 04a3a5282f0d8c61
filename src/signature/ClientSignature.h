// Signed client files. Every executable file the client package delivers carries an Ed25519
// signature of the publisher in a trailer appended to the file, so file lists, dates and
// downloads stay as they are. A signed file is its content followed by:
//
//   signature  64 bytes        Ed25519 signature of the signed message (below)
//   version    1 to 16 bytes   the client version the file belongs to, digits and dots ("2.05")
//   length     4 bytes         the whole trailer's length, big-endian (these bytes and the magic
//                              included)
//   magic      kSignatureMagic at the very end of the file
//
// The signed message is kSignedContext, the content's length (8 bytes, big-endian), the SHA-512
// of the content, the version's length (1 byte) and the version: the signature covers every byte
// of the content and the version, and the file can be checked with a fixed buffer however large
// it is. An ELF executable runs with its trailer in place (the loader never reads past its last
// segment), so a signed executable is installed and started as it was signed.
//
// No key lives here: the engine passes the compiled-in kClientPublicKey, the signing tool its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velm {

inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kDigestBytes = 64;
inline constexpr size_t kMaxSignedVersionLength = 16;
inline constexpr std::string_view kSignatureMagic = "~Velmara client signature appended~\n";
inline constexpr std::string_view kSignedContext = "Velmara signed client file 1";
// The longest trailer: what a reader takes from the end of a file to find one.
inline constexpr size_t kMaxTrailerLength =
    kSignatureBytes + kMaxSignedVersionLength + 4 + kSignatureMagic.size();

using TSignature = std::array<uint8_t, kSignatureBytes>;
using TPublicKey = std::array<uint8_t, kPublicKeyBytes>;
using TDigest = std::array<uint8_t, kDigestBytes>;

// The publisher's public key, compiled into the engine by the build.
extern const TPublicKey kClientPublicKey;

struct TSignatureTrailer {
  TSignature Signature{};
  std::string Version;
  size_t Length = 0;  // of the whole trailer
};

// The trailer that ends tail (the last bytes of a file, all of them or at least
// kMaxTrailerLength); false when tail does not end in a well-formed one.
bool ParseSignatureTrailer(std::string_view tail, TSignatureTrailer& trailer);
// The trailer bytes for a signature and a version (a valid version text, see IsVersionText).
std::string SignatureTrailerBytes(const TSignature& signature, std::string_view version);
// The message that is signed for content of this length and SHA-512 digest.
std::string SignedMessage(uint64_t contentLength, const TDigest& digest, std::string_view version);

// Digits and dots, at most kMaxSignedVersionLength characters, no empty part, each part at most
// nine digits: "2.05", "3", "2.10.1".
bool IsVersionText(std::string_view version);
// Compares dotted version texts part by part as numbers ("2.5" equals "2.05", "2.10" is newer
// than "2.9"; a missing part counts as 0): negative, zero or positive. Both must be version texts.
int CompareVersions(std::string_view a, std::string_view b);

enum class TSignatureStatus {
  Valid,       // signed with the key, for this version or a newer one
  Unsigned,    // no well-formed trailer at the end (bytes appended after signing land here too)
  Invalid,     // a trailer whose signature does not verify: content, version or key differ
  Older,       // a valid signature for a version older than the one asked for
  Unreadable,  // the file cannot be opened or read
};

struct TSignatureCheck {
  TSignatureStatus Status = TSignatureStatus::Unreadable;
  std::string Version;         // the signed version, when a trailer was found
  uint64_t ContentLength = 0;  // the bytes before the trailer
  bool Valid() const { return Status == TSignatureStatus::Valid; }
};

// Checks a signed file (read through a fixed buffer) or signed bytes. minVersion is the oldest
// version accepted, normally the running client's; empty accepts any.
TSignatureCheck CheckSignedFile(const std::string& path, std::string_view minVersion,
                                const TPublicKey& key);
TSignatureCheck CheckSignedBytes(std::string_view bytes, std::string_view minVersion,
                                 const TPublicKey& key);

// SHA-512 of bytes.
TDigest ContentDigest(std::string_view bytes);
// SHA-256 of a whole file as 64 lower-case hex digits; false when it cannot be read.
bool FileSha256Hex(const std::string& path, std::string& hex);

}  // namespace velm
