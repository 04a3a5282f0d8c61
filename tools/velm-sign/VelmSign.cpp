// velm-sign: the publisher's tool for signed client files.
//
//   velm-sign new-key [--keep] KEYFILE             make a key pair; prints the public key
//   velm-sign public-key KEYFILE                   print the public key (hex)
//   velm-sign public-key-source KEYFILE OUT.cpp    write the engine's compiled-in public key
//   velm-sign sign --key KEYFILE --version V FILE...   append (or renew) the signature trailer
//   velm-sign manifest --key KEYFILE --version V DIR   sign the emulator folder's manifest
//   velm-sign verify (--key KEYFILE | --public-key HEX) [--min-version V] FILE...
//
// Exit status 0 on success (verify: every file valid), 1 on a refusal or failure, 2 on wrong
// arguments.
#include <sodium.h>

#include <cstdio>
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
  std::string Key, PublicKey, Version, MinVersion;
  bool Keep = false;
  std::vector<std::string> Files;
};

int Usage() {
  std::fprintf(stderr,
               "usage: velm-sign new-key [--keep] KEYFILE\n"
               "       velm-sign public-key KEYFILE\n"
               "       velm-sign public-key-source KEYFILE OUT.cpp\n"
               "       velm-sign sign --key KEYFILE --version V FILE...\n"
               "       velm-sign manifest --key KEYFILE --version V DIR\n"
               "       velm-sign verify (--key KEYFILE | --public-key HEX) [--min-version V] "
               "FILE...\n");
  return kExitUsage;
}

bool Parse(int argc, char** argv, TArguments& args) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--key"           ? &args.Key
                         : arg == "--public-key"  ? &args.PublicKey
                         : arg == "--version"     ? &args.Version
                         : arg == "--min-version" ? &args.MinVersion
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
  static const char* const kNames[] = {"valid", "unsigned", "invalid", "older", "unreadable"};
  int status = kExitOk;
  for (const std::string& file : args.Files) {
    const TSignatureCheck check = CheckSignedFile(file, args.MinVersion, publicKey);
    std::printf("%s: %s%s%s\n", file.c_str(), kNames[static_cast<int>(check.Status)],
                check.Version.empty() ? "" : " ", check.Version.c_str());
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
      !args.Files.empty()) {
    if (!IsVersionText(args.Version)) return Failed("not a version text: " + args.Version);
    TSigningKey key;
    if (!LoadKey(args.Key, key, error)) return Failed(error);
    for (const std::string& file : args.Files) {
      const bool ok = command == "sign" ? SignFileInPlace(file, args.Version, key, error)
                                        : WriteEmulatorManifestFile(file, args.Version, key, error);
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
