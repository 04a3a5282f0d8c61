// The one way a file of the program is written: whole or not at all. The bytes go to a temporary
// file beside the target, named ".<name>.<pid>.<n>.tmp" so that RemoveStaleTemporaries can tell
// one a killed process left behind; Commit gives it its permission bits and dates, flushes it to
// the disk, renames it over the target under the file lock and flushes the folder. The target's
// name therefore never shows a half-written file, nor a whole one with today's date or the wrong
// mode, whenever the process is killed or the power goes. A writer not committed leaves nothing.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/FileIO.h"

namespace velm {

class TAtomicFile {
 public:
  // Whether the folders on the way to the file are made when missing.
  enum class TFolders { Create, Existing };

  // Opens the temporary file beside path; newFileMode (less the umask) is the mode of a file
  // that replaces none. Inside the program folder every folder on the way is opened without
  // following a symbolic link (EPathRefused), as SaveStreamToFile says. Raises EInOutError.
  explicit TAtomicFile(const std::string& path, mode_t newFileMode = 0666,
                       TFolders folders = TFolders::Create);
  // Abandons the file unless it was committed.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  // Appends bytes. Raises EInOutError (a full disk).
  void Write(std::string_view bytes);
  void Write(const void* data, size_t size) {
    Write(std::string_view(static_cast<const char*>(data), size));
  }
  // Bytes written so far.
  uint64_t Size() const { return fSize; }
  // The temporary file, open for reading as well: a check before Commit reads (with pread)
  // exactly the bytes the rename will put in place.
  int Descriptor() const { return fFd; }
  // The target's full path.
  const std::string& Target() const { return fTarget; }

  // The permission bits Commit gives the file; without a call, those of the file it replaces
  // (a new file keeps the mode it was created with).
  void SetMode(mode_t mode);
  // The last-write (and access) time Commit gives the file, as local time; false, and the file
  // keeps the time it was written, when the date cannot be given to a file.
  bool SetDate(TDateTime date);
  void SetTimes(const timespec& access, const timespec& modified);

  // Mode, times, flush of the file, rename over the target under the exclusive FileLock, flush
  // of the folder. beforeRename, when given, runs once the file is whole and flushed but not yet
  // renamed. Raises EInOutError; the temporary file is gone then.
  void Commit(void (*beforeRename)() = nullptr);
  // Removes the temporary file; nothing is left of the write.
  void Abandon();

 private:
  int fDir = -1;
  int fFd = -1;
  std::string fTarget;
  std::string fName;      // the target's name in fDir
  std::string fTempName;  // the temporary file's name in fDir
  uint64_t fSize = 0;
  bool fModeSet = false;
  mode_t fMode = 0;
  bool fTimesSet = false;
  timespec fTimes[2] = {};
};

// A fresh temporary name for a file called name, in the form the sweep below knows; for a file
// put in place by other means than writing (a hard link renamed over its target).
std::string TemporaryNameFor(const std::string& name);

// Deletes the temporary files writers left in folder dir when their process was killed in the
// middle of a write: those of processes that no longer run (never this process's own, nor another
// running one's). Returns how many went; a folder that cannot be read gives 0. The folder is
// opened as a writer opens it.
int RemoveStaleTemporaries(const std::string& dir);

}  // namespace velm
