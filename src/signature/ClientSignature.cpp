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
constexpr size_t kLengthFieldBytes = 4;
constexpr size_t kMaxVersionPart = 9;

bool SodiumReady() {
  // Safe to call from several threads and more than once.
  return sodium_init() >= 0;
}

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
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (!ReadAt(fd, offset, buffer.data(), chunk)) return false;
    update(reinterpret_cast<const unsigned char*>(buffer.data()), chunk);
    offset += chunk;
  }
  return true;
}

// A regular file opened for reading, with its size.
int OpenRegular(const std::string& path, uint64_t& size) {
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
  crypto_hash_sha512_final(&state, digest.data());
  return ok;
}

// The status of a parsed trailer over content of this length and digest.
TSignatureCheck Judge(const TSignatureTrailer& trailer, uint64_t contentLength,
                      const TDigest& digest, std::string_view minVersion, const TPublicKey& key) {
  TSignatureCheck check;
  check.Version = trailer.Version;
  check.ContentLength = contentLength;
  const std::string message = SignedMessage(contentLength, digest, trailer.Version);
  const bool verified = SodiumReady() && crypto_sign_verify_detached(
                                             trailer.Signature.data(),
                                             reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.data()) == 0;
  if (!verified)
    check.Status = TSignatureStatus::Invalid;
  else if (!minVersion.empty() && IsVersionText(minVersion) &&
           CompareVersions(trailer.Version, minVersion) < 0)
    check.Status = TSignatureStatus::Older;
  else
    check.Status = TSignatureStatus::Valid;
  return check;
}

}  // namespace

bool IsVersionText(std::string_view version) {
  if (version.empty() || version.size() > kMaxSignedVersionLength) return false;
  size_t part = 0;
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

int CompareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> uint64_t {
    uint64_t value = 0;
    while (!s.empty() && s.front() != '.') {
      value = value * 10 + static_cast<uint64_t>(s.front() - '0');
      s.remove_prefix(1);
    }
    if (!s.empty()) s.remove_prefix(1);
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const uint64_t x = next(a);
    const uint64_t y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool ParseSignatureTrailer(std::string_view tail, TSignatureTrailer& trailer) {
  const size_t fixed = kSignatureBytes + kLengthFieldBytes + kSignatureMagic.size();
  if (tail.size() < fixed + 1) return false;
  if (tail.substr(tail.size() - kSignatureMagic.size()) != kSignatureMagic) return false;
  const size_t lengthAt = tail.size() - kSignatureMagic.size() - kLengthFieldBytes;
  const uint32_t length = ReadBigEndian32(tail.data() + lengthAt);
  if (length < fixed + 1 || length > fixed + kMaxSignedVersionLength || length > tail.size())
    return false;
  const size_t start = tail.size() - length;
  const std::string_view version = tail.substr(start + kSignatureBytes, length - fixed);
  if (!IsVersionText(version)) return false;
  std::memcpy(trailer.Signature.data(), tail.data() + start, kSignatureBytes);
  trailer.Version = std::string(version);
  trailer.Length = length;
  return true;
}

std::string SignatureTrailerBytes(const TSignature& signature, std::string_view version) {
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  out += version;
  AppendBigEndian(out,
                  kSignatureBytes + version.size() + kLengthFieldBytes + kSignatureMagic.size(),
                  kLengthFieldBytes);
  out += kSignatureMagic;
  return out;
}

std::string SignedMessage(uint64_t contentLength, const TDigest& digest, std::string_view version) {
  std::string message(kSignedContext);
  AppendBigEndian(message, contentLength, 8);
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  message += static_cast<char>(version.size());
  message += version;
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
  if (fd.Get() < 0 || !SodiumReady()) return false;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const bool ok = ReadThrough(fd.Get(), size, [&](const unsigned char* data, size_t n) {
    crypto_hash_sha256_update(&state, data, n);
  });
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  if (!ok) return false;
  char text[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  hex = text;
  return true;
}

TSignatureCheck CheckSignedFile(const std::string& path, std::string_view minVersion,
                                const TPublicKey& key) {
  TSignatureCheck check;
  uint64_t size = 0;
  TFd fd(OpenRegular(path, size));
  if (fd.Get() < 0) return check;
  std::string tail(static_cast<size_t>(std::min<uint64_t>(size, kMaxTrailerLength)), '\0');
  if (!ReadAt(fd.Get(), size - tail.size(), tail.data(), tail.size())) return check;
  TSignatureTrailer trailer;
  if (!ParseSignatureTrailer(tail, trailer)) {
    check.Status = TSignatureStatus::Unsigned;
    return check;
  }
  const uint64_t contentLength = size - trailer.Length;
  TDigest digest{};
  if (!DigestOf(fd.Get(), contentLength, digest)) return check;
  return Judge(trailer, contentLength, digest, minVersion, key);
}

TSignatureCheck CheckSignedBytes(std::string_view bytes, std::string_view minVersion,
                                 const TPublicKey& key) {
  TSignatureCheck check;
  TSignatureTrailer trailer;
  const std::string_view tail =
      bytes.substr(bytes.size() - std::min(bytes.size(), kMaxTrailerLength));
  if (!ParseSignatureTrailer(tail, trailer)) {
    check.Status = TSignatureStatus::Unsigned;
    return check;
  }
  const std::string_view content = bytes.substr(0, bytes.size() - trailer.Length);
  return Judge(trailer, content.size(), ContentDigest(content), minVersion, key);
}

}  // namespace velm
