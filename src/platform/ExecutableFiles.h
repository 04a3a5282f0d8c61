// Putting executables in place so that the target name always holds a whole file: the new bytes
// go through a TAtomicFile (AtomicFile.h), written beside the target, flushed and renamed over it.
// Linux lets a running executable's name be replaced this way; the running process keeps its old
// file.
#pragma once

#include <string>

namespace velm {

// Copies source over target through a temporary file beside target, keeping the source's
// permission bits and times. beforeRename, when given, runs once the copy is whole and flushed
// but not yet renamed. False (target untouched, no temporary left) on any failure.
bool CopyFileOver(const std::string& source, const std::string& target,
                  void (*beforeRename)() = nullptr);
// The same from an open file, from its first byte: what was checked through this descriptor is
// what lands, whatever happens to the source's name meanwhile.
bool CopyDescriptorOver(int source, const std::string& target, void (*beforeRename)() = nullptr);
// Makes target another name for source's bytes: a hard link renamed over target, or a copy where
// the folder's file system has no hard links. target is replaced whole or not at all.
bool KeepCopyAs(const std::string& source, const std::string& target);

}  // namespace velm
