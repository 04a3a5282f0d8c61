// The signed list of the Flash emulator's files. Its scripts and WebAssembly modules cannot carry
// a trailer of their own (trailing bytes would break them), so the client package ships one
// manifest in the emulator's folder that names each of them with its SHA-256, and the manifest
// itself carries the signature trailer (ClientSignature.h). Its content is sha256sum's format:
// one line per file, 64 lower-case hex digits, two blanks, the name relative to the folder with
// "/" separators, a line feed; names sorted.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velm {

// The emulator's folder beside the executable and the manifest in it.
inline constexpr std::string_view kEmulatorFolder = "ruffle/";
inline constexpr std::string_view kEmulatorManifestName = "SHA256SUMS";
// Limits of a manifest read from the network.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
inline constexpr size_t kMaxManifestEntries = 4096;
inline constexpr size_t kMaxManifestNameLength = 255;

// Name (relative to the emulator's folder) -> SHA-256 in lower-case hex.
using TEmulatorManifest = std::map<std::string, std::string>;

// A name that stays inside the folder: not empty, relative, no "." or ".." part, no empty part,
// no backslash or control character, at most kMaxManifestNameLength bytes.
bool IsManifestName(std::string_view name);
// The content of a manifest (without its trailer); false when any line is malformed, a name
// repeats, or a limit is passed: a manifest is taken whole or not at all.
bool ParseEmulatorManifest(std::string_view text, TEmulatorManifest& manifest);
// The content for these entries, in the order of the map.
std::string FormatEmulatorManifest(const TEmulatorManifest& manifest);

}  // namespace velm
