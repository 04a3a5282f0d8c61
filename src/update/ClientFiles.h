// The client's own files: the only files the client package may write into the program folder.
// Anything else its list names (the settings file, logs, the mirror, a shared library that would
// load as a plug-in) is skipped.
#pragma once

#include <string>
#include <string_view>

namespace velm {

enum class TClientFileKind {
  Foreign,           // not the client's: never written
  Executable,        // carries its own signature trailer
  EmulatorManifest,  // the emulator's signed list of files
  EmulatorFile,      // a file of the emulator: its SHA-256 must be in the manifest
  Text,              // a text shipped beside the executables, never run
};

// The executables and texts the build ships beside each other.
inline constexpr std::string_view kClientExecutables[] = {"VelmC2", "velm-proxy"};
inline constexpr std::string_view kClientTexts[] = {"readme.txt"};

// The kind of a path relative to the program folder ("/" separators, as LocalPathOf gives it).
// Executables and texts are recognised whatever their letter case, and canonical then gets the
// client's own spelling; emulator paths must be spelt exactly. canonical is the path unchanged
// for the other kinds.
TClientFileKind ClassifyClientFile(std::string_view localPath, std::string& canonical);

// The emulator manifest's path relative to the program folder ("ruffle/SHA256SUMS").
std::string EmulatorManifestPath();

}  // namespace velm
