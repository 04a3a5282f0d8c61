#include "platform/ExecutableFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velm {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContents(int in, int out) {
  char buf[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = pread(in, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

// A temporary name beside target that no other file has.
std::string TempNameBeside(const std::string& target) {
  return target + ".XXXXXX";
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
  std::string temp = TempNameBeside(target);
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return false;
  bool ok = CopyContents(in, out);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0 && futimens(out, times) == 0;
  ok = close(out) == 0 && ok;
  if (ok && beforeRename) beforeRename();
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool KeepCopyAs(const std::string& source, const std::string& target) {
  std::string temp = TempNameBeside(target);
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  unlink(temp.c_str());
  if (link(source.c_str(), temp.c_str()) == 0) {
    const bool renamed = std::rename(temp.c_str(), target.c_str()) == 0;
    // Renaming one name of a file over another name of the same file leaves both in place.
    unlink(temp.c_str());
    return renamed;
  }
  return CopyFileOver(source, target);
}

}  // namespace velm
