#include "platform/ExecutableFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/AtomicFile.h"
#include "platform/ProgramPath.h"

namespace velm {
namespace {

bool CopyContents(int in, TAtomicFile& out) {
  char buf[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = pread(in, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.Write(buf, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace

bool CopyFileOver(const std::string& source, const std::string& target, void (*beforeRename)()) {
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const bool ok = CopyDescriptorOver(in, target, beforeRename);
  close(in);
  return ok;
}

bool CopyDescriptorOver(int in, const std::string& target, void (*beforeRename)()) {
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    TAtomicFile out(target);
    if (!CopyContents(in, out)) return false;
    out.SetMode(st.st_mode);
    out.SetTimes(st.st_atim, st.st_mtim);
    out.Commit(beforeRename);
    return true;
  } catch (const EInOutError&) {
    return false;
  }
}

bool KeepCopyAs(const std::string& source, const std::string& target) {
  // A hard link under a name the crash sweep knows, renamed over the target.
  const std::string temp = ExtractFilePath(target) + TemporaryNameFor(ExtractFileName(target));
  if (link(source.c_str(), temp.c_str()) == 0) {
    const bool renamed = std::rename(temp.c_str(), target.c_str()) == 0;
    // Renaming one name of a file over another name of the same file leaves both in place.
    unlink(temp.c_str());
    return renamed;
  }
  return CopyFileOver(source, target);
}

}  // namespace velm
