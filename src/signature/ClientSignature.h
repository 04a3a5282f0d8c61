// Signed client files. Every executable file the client package delivers carries an Ed25519
// signature of the publisher in a trailer appended to the file, so file lists, dates and
// downloads stay as they are. A signed file is its content followed by:
//
//   signature  64 bytes        Ed25519 signature of the signed message (below)
//   counter    8 bytes         the release counter, big-endian: it only grows from release to
//                              release, so an older signed file cannot replace a newer one
//   version    1 byte length, then 1 to 16 bytes: the client version, digits and dots ("2.05")
//   role       1 byte length, then 1 to 64 bytes: the file's name as the client package lists it
//              ("VelmC2", "velm-proxy", "ruffle/SHA256SUMS")
//   length     4 bytes         the whole trailer's length, big-endian (these bytes and the magic
//                              included)
//   magic      kSignatureMagic at the very end of the file
//
// The signed message is kSignedContext, the content's length (8 bytes, big-endian), the SHA-512
// of the content, the version, the role (each after its length byte) and the counter: the
// signature says which file this is and of which release, so a signed file is refused under any
// other name and below the counter of the file it would replace. A file can be checked with a
// fixed buffer however large it is. An ELF executable runs with its trailer in place (the loader
// never reads past its last segment), so a signed executable is installed and started as it was
// signed.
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
inline constexpr size_t kCounterBytes = 8;
inline constexpr size_t kMaxSignedVersionLength = 16;
inline constexpr size_t kMaxSignedRoleLength = 64;
inline constexpr std::string_view kSignatureMagic = "~Velmara client file signed, form 2~\n";
inline constexpr std::string_view kSignedContext = "Velmara signed client file 2";
// The shortest and the longest trailer: what a reader takes from the end of a file to find one.
inline constexpr size_t kMinTrailerLength =
    kSignatureBytes + kCounterBytes + 2 + 1 + 1 + 4 + kSignatureMagic.size();
inline constexpr size_t kMaxTrailerLength = kSignatureBytes + kCounterBytes + 2 +
                                            kMaxSignedVersionLength + kMaxSignedRoleLength + 4 +
                                            kSignatureMagic.size();

using TSignature = std::array<uint8_t, kSignatureBytes>;
using TPublicKey = std::array<uint8_t, kPublicKeyBytes>;
using TDigest = std::array<uint8_t, kDigestBytes>;

// The publisher's public key, compiled into the engine by the build.
extern const TPublicKey kClientPublicKey;

// What a signature says about the file besides its bytes.
struct TSignedRelease {
  std::string Version;  // the client version the file belongs to
  std::string Role;     // the file's name in the client package
  uint64_t Counter = 0;
};

struct TSignatureTrailer {
  TSignature Signature{};
  TSignedRelease Release;
  size_t Length = 0;  // of the whole trailer
};

// The trailer that ends tail (the last bytes of a file, all of them or at least
// kMaxTrailerLength); false when tail does not end in a well-formed one.
bool ParseSignatureTrailer(std::string_view tail, TSignatureTrailer& trailer);
// The trailer bytes for a signature and a release (valid version and role texts).
std::string SignatureTrailerBytes(const TSignature& signature, const TSignedRelease& release);
// The message that is signed for content of this length and SHA-512 digest.
std::string SignedMessage(uint64_t contentLength, const TDigest& digest,
                          const TSignedRelease& release);

// Digits and dots, at most kMaxSignedVersionLength characters, no empty part, each part at most
// nine digits: "2.05", "3", "2.10.1".
bool IsVersionText(std::string_view version);
// A relative path of letters, digits, ".", "_", "-" and "/" separators, at most
// kMaxSignedRoleLength characters, no empty, "." or ".." part: "VelmC2", "ruffle/SHA256SUMS".
bool IsRoleText(std::string_view role);
// Compares dotted version texts part by part as numbers ("2.5" equals "2.05", "2.10" is newer
// than "2.9"; a missing part counts as 0): negative, zero or positive. Both must be version texts.
int CompareVersions(std::string_view a, std::string_view b);

// What the file being checked must be.
struct TSignatureExpect {
  std::string_view MinVersion;  // the oldest version accepted (the running client's); empty: any
  std::string_view Role;        // the name it is installed as; empty: any (the signing tool)
  uint64_t MinCounter = 0;      // the counter of the file it replaces
};

enum class TSignatureStatus {
  Valid,       // signed with the key, as this role, for this version or newer, counter not lower
  Unsigned,    // no well-formed trailer at the end (bytes appended after signing land here too)
  Invalid,     // a trailer whose signature does not verify: content, release or key differ
  Older,       // a valid signature for a version older than the one asked for
  OtherRole,   // a valid signature of another of the client's files
  Replayed,    // a valid signature with a counter below the installed file's
  Unreadable,  // the file cannot be opened or read
};

struct TSignatureCheck {
  TSignatureStatus Status = TSignatureStatus::Unreadable;
  TSignedRelease Release;      // what the trailer says, when one was found
  uint64_t ContentLength = 0;  // the bytes before the trailer
  TDigest Digest{};            // SHA-512 of those bytes, when the trailer was found
  bool Valid() const { return Status == TSignatureStatus::Valid; }
};

// Checks a signed file (read through a fixed buffer), an open file from its start, or signed
// bytes.
TSignatureCheck CheckSignedFile(const std::string& path, const TSignatureExpect& expect,
                                const TPublicKey& key);
TSignatureCheck CheckSignedDescriptor(int fd, const TSignatureExpect& expect,
                                      const TPublicKey& key);
TSignatureCheck CheckSignedBytes(std::string_view bytes, const TSignatureExpect& expect,
                                 const TPublicKey& key);
// The counter in the trailer of an installed file, unverified (what is installed was checked
// when it came); 0 when the file is missing or carries none.
uint64_t InstalledCounter(const std::string& path);

// SHA-512 of bytes.
TDigest ContentDigest(std::string_view bytes);
// A digest as lower-case hex digits.
std::string DigestHex(const TDigest& digest);
// SHA-256 of a whole file as 64 lower-case hex digits; false when it cannot be read.
bool FileSha256Hex(const std::string& path, std::string& hex);
// The same for an open file, read from its first byte whatever its offset.
bool DescriptorSha256Hex(int fd, std::string& hex);
// SHA-256 of bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace velm
