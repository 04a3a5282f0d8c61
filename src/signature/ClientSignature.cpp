/*
 * Checks files and byte strings that end in a signature trailer, and hashes files with SHA-256 for
 * hex output. The trailer is found by its magic at the very end, and its own length field marks
 * where the content stops. The content before it is hashed with SHA-512, and libsodium's
 * detached-signature check runs over a message that binds the content length, that digest and the
 * trailer's release fields. Judge then sets a status from the expected role, minimum version and
 * minimum counter. Files are read with pread, so a descriptor's file position is never moved.
 */
#include "signature/ClientSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velm {
namespace {

// Files are hashed through a buffer of this size, whatever their length.
constexpr size_t kReadBufferBytes = 64 * 1024;
// The trailer's length field is a 4-byte big-endian count, written just before the magic.
constexpr size_t kLengthFieldBytes = 4;
// At most 9 digits per version part keeps every part below 10^9, so the arithmetic in
// CompareVersions stays well inside uint64_t.
constexpr size_t kMaxVersionPart = 9;

bool SodiumReady() {
  // Safe to call from several threads and more than once.
  return sodium_init() >= 0;
}

// Owns one descriptor and closes it on destruction; a negative value (a failed open) is held but
// never closed.
class TFd {
 public:
  explicit TFd(int fd) : fFd(fd) {}
  ~TFd() {
    if (fFd >= 0) ::close(fFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fFd; }

 private:
  int fFd;
};

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, uint64_t offset, char* data, size_t size) {
  // Loops because pread may return fewer bytes than asked; a return of 0 (end of file, e.g. the
  // file shrank since fstat) ends it with false rather than looping forever.
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Feeds length bytes of the file from its start to update.
template <typename Update>
bool ReadThrough(int fd, uint64_t length, Update update) {
  std::vector<char> buffer(kReadBufferBytes);
  uint64_t offset = 0;
  while (offset < length) {
    // Example: length 150000 reads chunks of 65536, 65536 and 18928 bytes.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (!ReadAt(fd, offset, buffer.data(), chunk)) return false;
    update(reinterpret_cast<const unsigned char*>(buffer.data()), chunk);
    offset += chunk;
  }
  return true;
}

// A regular file opened for reading, with its size.
int OpenRegular(const std::string& path, uint64_t& size) {
  // O_NONBLOCK keeps the open of a FIFO or device from waiting before fstat rejects it; O_NOCTTY
  // stops a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return fd;
}

uint32_t ReadBigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  // Most significant byte first; example: value 0x0102 with bytes 4 appends 00 00 01 02.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// SHA-512 of the first length bytes of the open file.
bool DigestOf(int fd, uint64_t length, TDigest& digest) {
  if (!SodiumReady()) return false;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  const bool ok = ReadThrough(fd, length, [&](const unsigned char* data, size_t n) {
    crypto_hash_sha512_update(&state, data, n);
  });
  // The state is finalized even after a failed read, but the result then is false and the digest
  // must not be used.
  crypto_hash_sha512_final(&state, digest.data());
  return ok;
}

// The status of a parsed trailer over content of this length and digest.
TSignatureCheck Judge(const TSignatureTrailer& trailer, uint64_t contentLength,
                      const TDigest& digest, const TSignatureExpect& expect,
                      const TPublicKey& key) {
  TSignatureCheck check;
  check.Release = trailer.Release;
  check.ContentLength = contentLength;
  check.Digest = digest;
  const std::string message = SignedMessage(contentLength, digest, trailer.Release);
  const bool verified = SodiumReady() && crypto_sign_verify_detached(
                                             trailer.Signature.data(),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.data()) == 0;
  // The order sets the precedence: a bad signature wins over a wrong role, which wins over an old
  // version, which wins over a low counter. An empty expected role or minimum version, or a
  // minimum that is not version text, skips that check. Example: Version "1.2" against MinVersion
  // "1.10" compares 2 with 10, so the status is Older.
  if (!verified)
    check.Status = TSignatureStatus::Invalid;
  else if (!expect.Role.empty() && trailer.Release.Role != expect.Role)
    check.Status = TSignatureStatus::OtherRole;
  else if (!expect.MinVersion.empty() && IsVersionText(expect.MinVersion) &&
           CompareVersions(trailer.Release.Version, expect.MinVersion) < 0)
    check.Status = TSignatureStatus::Older;
  else if (trailer.Release.Counter < expect.MinCounter)
    check.Status = TSignatureStatus::Replayed;
  else
    check.Status = TSignatureStatus::Valid;
  return check;
}

uint64_t ReadBigEndian64(const char* p) {
  uint64_t value = 0;
  for (size_t i = 0; i < kCounterBytes; ++i)
    value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// The trailer at the end of the open file of this size; false when there is none.
bool ReadTrailer(int fd, uint64_t size, TSignatureTrailer& trailer, bool& readFailed) {
  // Takes the last min(size, kMaxTrailerLength) bytes; readFailed tells an I/O error apart from a
  // file that merely has no trailer.
  std::string tail(static_cast<size_t>(std::min<uint64_t>(size, kMaxTrailerLength)), '\0');
  readFailed = !ReadAt(fd, size - tail.size(), tail.data(), tail.size());
  return !readFailed && ParseSignatureTrailer(tail, trailer);
}

}  // namespace

bool IsVersionText(std::string_view version) {
  if (version.empty() || version.size() > kMaxSignedVersionLength) return false;
  size_t part = 0;
  // Accepts only digits split by single dots: "1.02" passes, while "", ".1", "1." and "1..2" fail.
  for (char c : version) {
    if (c == '.') {
      if (part == 0) return false;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      if (++part > kMaxVersionPart) return false;
    } else {
      return false;
    }
  }
  return part > 0;
}

bool IsRoleText(std::string_view role) {
  if (role.empty() || role.size() > kMaxSignedRoleLength) return false;
  size_t start = 0;
  // The bound allows start to equal role.size(), so a trailing slash yields an empty last part and
  // fails: "a/b" passes, "a/" and "/a" do not. Each part holds letters, digits, '.', '_' or '-',
  // but never "." or "..".
  while (start <= role.size()) {
    size_t end = role.find('/', start);
    if (end == std::string_view::npos) end = role.size();
    const std::string_view part = role.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-'))
        return false;
    start = end + 1;
  }
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  // Reads one dotted part as a number and consumes its dot; an exhausted side yields 0, so missing
  // parts count as zero.
  auto next = [](std::string_view& s) -> uint64_t {
    uint64_t value = 0;
    while (!s.empty() && s.front() != '.') {
      value = value * 10 + static_cast<uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    if (!s.empty()) s.remove_prefix(1);
    return value;
  };
  // Example: "1.2" against "1.2.0" compares 1 with 1, 2 with 2, then 0 with 0, and returns 0.
  while (!a.empty() || !b.empty()) {
    const uint64_t x = next(a);
    const uint64_t y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool ParseSignatureTrailer(std::string_view tail, TSignatureTrailer& trailer) {
  if (tail.size() < kMinTrailerLength) return false;
  if (tail.substr(tail.size() - kSignatureMagic.size()) != kSignatureMagic) return false;
  // Layout from the end: magic, then the 4-byte length counting the whole trailer (signature
  // through magic), with the signature at its start.
  const size_t lengthAt = tail.size() - kSignatureMagic.size() - kLengthFieldBytes;
  const uint32_t length = ReadBigEndian32(tail.data() + lengthAt);
  // Keeping length within tail.size() means that, in a file, size - length cannot wrap, since the
  // tail is never longer than the file.
  if (length < kMinTrailerLength || length > kMaxTrailerLength || length > tail.size())
    return false;
  // The fields between the signature and the length field, each read only inside them.
  std::string_view fields =
      tail.substr(tail.size() - length + kSignatureBytes,
                  length - kSignatureBytes - kLengthFieldBytes - kSignatureMagic.size());
  const uint64_t counter = ReadBigEndian64(fields.data());
  fields.remove_prefix(kCounterBytes);
  // Each text field is one length byte followed by that many bytes, so a version or role is at
  // most 255 bytes long.
  auto take = [&fields](std::string_view& text) {
    if (fields.empty()) return false;
    const size_t n = static_cast<unsigned char>(fields.front());
    if (fields.size() < 1 + n) return false;
    text = fields.substr(1, n);
    fields.remove_prefix(1 + n);
    return true;
  };
  std::string_view version, role;
  // The fields must be used up exactly; any bytes left after the role make the trailer unparsable.
  if (!take(version) || !take(role) || !fields.empty() || !IsVersionText(version) ||
      !IsRoleText(role))
    return false;
  std::memcpy(trailer.Signature.data(), tail.data() + tail.size() - length, kSignatureBytes);
  trailer.Release = {std::string(version), std::string(role), counter};
  trailer.Length = length;
  return true;
}

std::string SignatureTrailerBytes(const TSignature& signature, const TSignedRelease& release) {
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  AppendBigEndian(out, release.Counter, kCounterBytes);
  out += static_cast<char>(release.Version.size());
  out += release.Version;
  out += static_cast<char>(release.Role.size());
  out += release.Role;
  // The written length counts the bytes so far plus the length field and the magic, which is the
  // value ParseSignatureTrailer checks against the tail.
  AppendBigEndian(out, out.size() + kLengthFieldBytes + kSignatureMagic.size(), kLengthFieldBytes);
  out += kSignatureMagic;
  return out;
}

std::string SignedMessage(uint64_t contentLength, const TDigest& digest,
                          const TSignedRelease& release) {
  // The fixed context comes first, then the content length as 8 big-endian bytes, the digest, the
  // length-prefixed version and role, and the counter. A signature therefore covers the exact
  // content length and release fields, not the digest alone.
  std::string message(kSignedContext);
  AppendBigEndian(message, contentLength, 8);
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  message += static_cast<char>(release.Version.size());
  message += release.Version;
  message += static_cast<char>(release.Role.size());
  message += release.Role;
  AppendBigEndian(message, release.Counter, kCounterBytes);
  return message;
}

TDigest ContentDigest(std::string_view bytes) {
  TDigest digest{};
  SodiumReady();
  crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

bool FileSha256Hex(const std::string& path, std::string& hex) {
  uint64_t size = 0;
  TFd fd(OpenRegular(path, size));
  return fd.Get() >= 0 && DescriptorSha256Hex(fd.Get(), hex);
}

bool DescriptorSha256Hex(int fd, std::string& hex) {
  struct stat st {};
  // The size comes from fstat and reading starts at offset 0 whatever the descriptor's position;
  // non-regular files are refused.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !SodiumReady()) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const bool ok = ReadThrough(
      fd, static_cast<uint64_t>(st.st_size),
      [&](const unsigned char* data, size_t n) { crypto_hash_sha256_update(&state, data, n); });
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  if (!ok) return false;
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  hex = text;
  return true;
}

std::string DigestHex(const TDigest& digest) {
  char text[2 * kDigestBytes + 1];
  sodium_bin2hex(text, sizeof text, digest.data(), digest.size());
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  SodiumReady();
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

TSignatureCheck CheckSignedDescriptor(int fd, const TSignatureExpect& expect,
                                      const TPublicKey& key) {
  TSignatureCheck check;
  struct stat st {};
  // A negative descriptor, failed fstat or non-regular file returns check as default-constructed,
  // and so does a read error below; only a readable file with no trailer gets Unsigned.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return check;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  TSignatureTrailer trailer;
  bool readFailed = false;
  if (!ReadTrailer(fd, size, trailer, readFailed)) {
    if (!readFailed) check.Status = TSignatureStatus::Unsigned;
    return check;
  }
  // Never wraps: the parsed length is at most the tail's size, which is at most the file's size.
  const uint64_t contentLength = size - trailer.Length;
  TDigest digest{};
  if (!DigestOf(fd, contentLength, digest)) return check;
  return Judge(trailer, contentLength, digest, expect, key);
}

TSignatureCheck CheckSignedFile(const std::string& path, const TSignatureExpect& expect,
                                const TPublicKey& key) {
  uint64_t size = 0;
  TFd fd(OpenRegular(path, size));
  if (fd.Get() < 0) return {};
  return CheckSignedDescriptor(fd.Get(), expect, key);
}

TSignatureCheck CheckSignedBytes(std::string_view bytes, const TSignatureExpect& expect,
                                 const TPublicKey& key) {
  TSignatureCheck check;
  TSignatureTrailer trailer;
  // Takes the last kMaxTrailerLength bytes, or all of them when shorter; there is no read error
  // here, so every parse failure means Unsigned.
  const std::string_view tail =
      bytes.substr(bytes.size() - std::min(bytes.size(), kMaxTrailerLength));
  if (!ParseSignatureTrailer(tail, trailer)) {
    check.Status = TSignatureStatus::Unsigned;
    return check;
  }
  const std::string_view content = bytes.substr(0, bytes.size() - trailer.Length);
  return Judge(trailer, content.size(), ContentDigest(content), expect, key);
}

// Returns the counter stored in the installed file's trailer without verifying its signature; 0
// when the file cannot be opened, is not regular or has no readable trailer.
uint64_t InstalledCounter(const std::string& path) {
  uint64_t size = 0;
  TFd fd(OpenRegular(path, size));
  TSignatureTrailer trailer;
  bool readFailed = false;
  if (fd.Get() < 0 || !ReadTrailer(fd.Get(), size, trailer, readFailed)) return 0;
  return trailer.Release.Counter;
}

}  // namespace velm
