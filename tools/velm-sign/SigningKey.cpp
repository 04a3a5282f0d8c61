/*
 * Handles the publisher's side of signing: Ed25519 key files, signature trailers, a signed
 * emulator manifest, and the generated public-key source. A key file's hex seed is decoded and
 * turned into a key pair. SignContent signs a message built from the content's size and digest
 * plus the release fields, then appends a trailer. SignFileInPlace first strips any earlier
 * trailer, so signing a file again leaves it with one trailer. Files are replaced by writing a
 * temporary file and renaming it over the target.
 */
#include "SigningKey.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "signature/EmulatorManifest.h"

namespace velm {
namespace {

constexpr size_t kSeedBytes = crypto_sign_SEEDBYTES;

// Returns false so callers can write `return Fail(...)`, and `ok || Fail(...)` at the end of
// LoadSigningKey.
bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// Reads errno when called, so it must run before any other call can change errno.
std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool KeyFromSeed(const uint8_t* seed, TSigningKey& key) {
  return crypto_sign_seed_keypair(key.Public.data(), key.Secret.data(), seed) == 0;
}

}  // namespace

// The buffer holds one extra byte for the NUL that sodium_bin2hex writes, and pop_back removes it.
// For example, 2 bytes use a 5-char buffer and return 4 hex digits.
std::string HexOf(const uint8_t* data, size_t size) {
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

bool ParsePublicKeyHex(std::string_view hex, TPublicKey& key) {
  size_t length = 0;
  // The length is checked first, and no characters are ignored. A 32-byte key therefore needs
  // exactly 64 hex digits, and any non-hex character fails.
  return hex.size() == 2 * key.size() &&
         sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length,
                        nullptr) == 0 &&
         length == key.size();
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  // Only a failure to open or a bad stream counts as failure. An empty file reads as zero bytes
  // and succeeds.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return !in.bad();
}

bool WriteFileBytes(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string temp = path + ".XXXXXX";
  // The temporary file sits beside path, so the final rename stays within one filesystem.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // Retries on EINTR. A zero-byte write counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // fchmod sets the requested mode on the temporary file. fsync runs before the rename so the new
  // contents reach disk first.
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  // close is evaluated before `ok`, so the descriptor is closed even after an earlier failure.
  ok = close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  // On any failure, the temporary file is removed and path keeps its old contents.
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool LoadSigningKey(const std::string& path, TSigningKey& key, std::string& error) {
  if (sodium_init() < 0) return Fail(error, "libsodium cannot start");
  std::string text;
  if (!ReadFileBytes(path, text)) return Fail(error, SystemError("cannot read", path));
  std::istringstream lines(text);
  std::string header, hex;
  std::getline(lines, header);
  // Only the first two lines are read, and anything after them is ignored.
  std::getline(lines, hex);
  uint8_t seed[kSeedBytes];
  size_t length = 0;
  if (header != kKeyFileHeader ||
      sodium_hex2bin(seed, sizeof seed, hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != sizeof seed)
    return Fail(error, path + " is not a Velmara signing key file");
  const bool ok = KeyFromSeed(seed, key);
  // The seed is wiped whether derivation succeeds or not.
  sodium_memzero(seed, sizeof seed);
  return ok || Fail(error, "cannot derive the key pair of " + path);
}

bool NewSigningKeyFile(const std::string& path, bool keepExisting, std::string& error) {
  if (sodium_init() < 0) return Fail(error, "libsodium cannot start");
  TSigningKey existing;
  // An existing file is only loaded to check that it is valid. The key is discarded, and an
  // invalid file returns the load error.
  if (keepExisting && access(path.c_str(), F_OK) == 0) return LoadSigningKey(path, existing, error);
  uint8_t seed[kSeedBytes];
  randombytes_buf(seed, sizeof seed);
  // Writes the same layout that LoadSigningKey parses: the header line, then the hex seed line.
  const std::string text = std::string(kKeyFileHeader) + "\n" + HexOf(seed, sizeof seed) + "\n";
  sodium_memzero(seed, sizeof seed);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  // Errors are ignored here, because a missing folder makes the open below fail with its own
  // message.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  // O_EXCL: an existing key is never replaced by accident.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(error, SystemError("cannot create", path));
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    // Removes the partial file so a later run can create it again despite O_EXCL.
    unlink(path.c_str());
    return Fail(error, SystemError("cannot write", path));
  }
  return true;
}

std::string_view WithoutSignature(std::string_view bytes) {
  TSignatureTrailer trailer;
  const std::string_view tail =
      bytes.substr(bytes.size() - std::min(bytes.size(), kMaxTrailerLength));
  if (!ParseSignatureTrailer(tail, trailer)) return bytes;
  return bytes.substr(0, bytes.size() - trailer.Length);
}

std::string SignContent(std::string_view content, const TSignedRelease& release,
                        const TSigningKey& key) {
  const std::string message = SignedMessage(content.size(), ContentDigest(content), release);
  TSignature signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.Secret.data());
  std::string out(content);
  out += SignatureTrailerBytes(signature, release);
  return out;
}

bool SignFileInPlace(const std::string& path, const TSignedRelease& release, const TSigningKey& key,
                     std::string& error) {
  if (!IsVersionText(release.Version)) return Fail(error, "not a version text: " + release.Version);
  if (!IsRoleText(release.Role)) return Fail(error, "not a client file name: " + release.Role);
  std::string bytes;
  struct stat st {};
  // stat keeps the permission bits, including setuid, setgid and sticky, through `& 07777`.
  if (stat(path.c_str(), &st) != 0 || !ReadFileBytes(path, bytes))
    return Fail(error, SystemError("cannot read", path));
  const std::string signed_ = SignContent(WithoutSignature(bytes), release, key);
  if (!WriteFileBytes(path, signed_, st.st_mode & 07777))
    return Fail(error, SystemError("cannot write", path));
  return true;
}

bool WriteEmulatorManifestFile(const std::string& folder, const TSignedRelease& release,
                               const TSigningKey& key, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code failure;
  TEmulatorManifest manifest;
  for (fs::recursive_directory_iterator it(folder, failure), end; !failure && it != end;
       it.increment(failure)) {
    if (!it->is_regular_file()) continue;
    // Names use '/' and are relative to folder, so folder/a/b.js becomes "a/b.js".
    const std::string name = it->path().lexically_relative(folder).generic_string();
    // The manifest leaves itself out, so rewriting it does not change its entries.
    if (name == kEmulatorManifestName) continue;
    // The first refused name aborts before anything is written.
    if (!IsManifestName(name)) return Fail(error, "a name the client would refuse: " + name);
    std::string hex;
    if (!FileSha256Hex(it->path().string(), hex))
      return Fail(error, "cannot read " + it->path().string());
    manifest[name] = hex;
  }
  if (failure) return Fail(error, "cannot list " + folder + ": " + failure.message());
  const std::string path = (fs::path(folder) / std::string(kEmulatorManifestName)).string();
  TSignedRelease manifestRelease = release;
  manifestRelease.Role = std::string(kEmulatorFolder) + std::string(kEmulatorManifestName);
  if (!WriteFileBytes(path, SignContent(FormatEmulatorManifest(manifest), manifestRelease, key),
                      0644))
    return Fail(error, SystemError("cannot write", path));
  return true;
}

std::string PublicKeySource(const TPublicKey& key) {
  std::string text =
      "// Made by velm-sign from the publisher's key; the build writes it, never edit it.\n"
      "#include \"signature/ClientSignature.h\"\n\n"
      "namespace velm {\n\n"
      "const TPublicKey kClientPublicKey = {";
  for (size_t i = 0; i < key.size(); ++i) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", key[i]);
    // Puts eight bytes on each line, with a comma after every byte except the last.
    text += i % 8 == 0 ? "\n    " : " ";
    text += byte;
    if (i + 1 < key.size()) text += ",";
  }
  text += "};\n\n}  // namespace velm\n";
  return text;
}

}  // namespace velm
