// velm-sign: the publisher's tool for signed client files.
//
//   velm-sign new-key [--keep] KEYFILE             make a key pair; prints the public key
//   velm-sign public-key KEYFILE                   print the public key (hex)
//   velm-sign public-key-source KEYFILE OUT.cpp    write the engine's compiled-in public key
//   velm-sign sign --key KEYFILE --version V --counter N [--role NAME] FILE...
//                      append (or renew) the signature trailer; NAME is the file's name in the
//                      client package ("VelmC2", "velm-proxy"), by default the file's own name
//   velm-sign manifest --key KEYFILE --version V --counter N DIR
//                      sign the emulator folder's manifest (as "ruffle/SHA256SUMS")
//   velm-sign verify (--key KEYFILE | --public-key HEX) [--min-version V] [--role NAME]
//                    [--min-counter N] FILE...
//
// N is the release counter: one number for every file of a release, larger than the last
// release's; clients refuse a file whose counter is below the one they have installed.
//
// Exit status 0 on success (verify: every file valid), 1 on a refusal or failure, 2 on wrong
// arguments.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SigningKey.h"

namespace velm {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct TArguments {
  std::string Key, PublicKey, Version, MinVersion, Role, Counter, MinCounter;
  bool Keep = false;
  std::vector<std::string> Files;
};

int Usage() {
  std::fprintf(stderr,
               "usage: velm-sign new-key [--keep] KEYFILE\n"
               "       velm-sign public-key KEYFILE\n"
               "       velm-sign public-key-source KEYFILE OUT.cpp\n"
               "       velm-sign sign --key KEYFILE --version V --counter N [--role NAME] FILE...\n"
               "       velm-sign manifest --key KEYFILE --version V --counter N DIR\n"
               "       velm-sign verify (--key KEYFILE | --public-key HEX) [--min-version V] "
               "[--role NAME] [--min-counter N] FILE...\n");
  return kExitUsage;
}

bool Parse(int argc, char** argv, TArguments& args) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--key"           ? &args.Key
                         : arg == "--public-key"  ? &args.PublicKey
                         : arg == "--version"     ? &args.Version
                         : arg == "--min-version" ? &args.MinVersion
                         : arg == "--role"        ? &args.Role
                         : arg == "--counter"     ? &args.Counter
                         : arg == "--min-counter" ? &args.MinCounter
                                                  : nullptr;
    if (value) {
      if (++i >= argc) return false;
      *value = argv[i];
    } else if (arg == "--keep") {
      args.Keep = true;
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      args.Files.push_back(arg);
    }
  }
  return true;
}

// A counter: decimal digits only, up to 2^64 - 1.
bool ParseCounter(const std::string& text, uint64_t& counter) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  counter = value;
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Failed(const std::string& error) {
  std::fprintf(stderr, "velm-sign: %s\n", error.c_str());
  return kExitFailed;
}

bool LoadKey(const std::string& path, TSigningKey& key, std::string& error) {
  return LoadSigningKey(path, key, error);
}

int PrintPublicKey(const std::string& path) {
  TSigningKey key;
  std::string error;
  if (!LoadKey(path, key, error)) return Failed(error);
  std::printf("%s\n", HexOf(key.Public.data(), key.Public.size()).c_str());
  return kExitOk;
}

int WritePublicKeySource(const std::string& keyPath, const std::string& out) {
  TSigningKey key;
  std::string error;
  if (!LoadKey(keyPath, key, error)) return Failed(error);
  const std::string source = PublicKeySource(key.Public);
  std::string current;
  // Left alone when unchanged, so the engine is not rebuilt for nothing.
  if (ReadFileBytes(out, current) && current == source) return kExitOk;
  if (!WriteFileBytes(out, source, 0644)) return Failed("cannot write " + out);
  return kExitOk;
}

int Verify(const TArguments& args) {
  TPublicKey publicKey{};
  if (!args.Key.empty()) {
    TSigningKey key;
    std::string error;
    if (!LoadKey(args.Key, key, error)) return Failed(error);
    publicKey = key.Public;
  } else if (!ParsePublicKeyHex(args.PublicKey, publicKey)) {
    return Failed("--public-key takes 64 hex digits");
  }
  uint64_t minCounter = 0;
  if (!args.MinCounter.empty() && !ParseCounter(args.MinCounter, minCounter))
    return Failed("--min-counter takes a number");
  static const char* const kNames[] = {"valid",      "unsigned", "invalid",   "older",
                                       "other-role", "replayed", "unreadable"};
  int status = kExitOk;
  for (const std::string& file : args.Files) {
    const TSignatureCheck check =
        CheckSignedFile(file, {args.MinVersion, args.Role, minCounter}, publicKey);
    const TSignedRelease& release = check.Release;
    // "valid 2.05 VelmC2 #3": the version, the role and the counter the trailer names.
    std::string what;
    if (!release.Version.empty())
      what = " " + release.Version + " " + release.Role + " #" + std::to_string(release.Counter);
    std::printf("%s: %s%s\n", file.c_str(), kNames[static_cast<int>(check.Status)], what.c_str());
    if (!check.Valid()) status = kExitFailed;
  }
  return status;
}

int Run(int argc, char** argv) {
  if (argc < 2 || sodium_init() < 0) return Usage();
  const std::string command = argv[1];
  TArguments args;
  if (!Parse(argc, argv, args)) return Usage();
  std::string error;
  if (command == "new-key" && args.Files.size() == 1) {
    if (!NewSigningKeyFile(args.Files[0], args.Keep, error)) return Failed(error);
    return PrintPublicKey(args.Files[0]);
  }
  if (command == "public-key" && args.Files.size() == 1) return PrintPublicKey(args.Files[0]);
  if (command == "public-key-source" && args.Files.size() == 2)
    return WritePublicKeySource(args.Files[0], args.Files[1]);
  if (command == "verify" && !args.Files.empty() && (args.Key.empty() != args.PublicKey.empty()))
    return Verify(args);
  if ((command == "sign" || command == "manifest") && !args.Key.empty() && !args.Version.empty() &&
      !args.Counter.empty() && !args.Files.empty() && (command == "sign" || args.Role.empty())) {
    if (!IsVersionText(args.Version)) return Failed("not a version text: " + args.Version);
    TSignedRelease release{args.Version, args.Role, 0};
    if (!ParseCounter(args.Counter, release.Counter)) return Failed("--counter takes a number");
    TSigningKey key;
    if (!LoadKey(args.Key, key, error)) return Failed(error);
    for (const std::string& file : args.Files) {
      if (command == "sign" && args.Role.empty()) release.Role = BaseName(file);
      const bool ok = command == "sign" ? SignFileInPlace(file, release, key, error)
                                        : WriteEmulatorManifestFile(file, release, key, error);
      if (!ok) return Failed(error);
    }
    return kExitOk;
  }
  return Usage();
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  return velm::Run(argc, argv);
}
