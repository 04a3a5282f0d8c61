#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/ProgramPath.h"

namespace velm {
namespace {

constexpr int kTempNameAttempts = 100;
constexpr std::string_view kTempTail = ".tmp";

[[noreturn]] void RaiseIo(const char* what, const std::string& path, int error) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + std::strerror(error), error);
}

void CloseQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates every missing folder of dir ("/a/b/c/").
void CreateFolders(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  for (size_t i = dir.find('/', 1); i != std::string::npos; i = dir.find('/', i + 1)) {
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      RaiseIo("Cannot create folder", part, errno);
  }
}

int OpenFolder(int at, const char* name, int flags) {
  int fd;
  do fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The folder dir ("/a/b/c/", full) opened to write into, missing folders created when create
// says so. Below the
// program folder each step is opened with O_NOFOLLOW, so a symbolic link on the way is refused
// instead of followed; the program folder itself, and a folder outside it, are taken as found.
int OpenFolderForWriting(const std::string& dir, bool create) {
  const std::string root = ExeDir();
  const bool inside = !root.empty() && dir.size() >= root.size() && dir.starts_with(root);
  if (!inside && create) CreateFolders(dir);
  const std::string start = inside ? root : dir;
  int folder = OpenFolder(AT_FDCWD, start.c_str(), 0);
  if (folder < 0) RaiseIo("Cannot open folder", start, errno);
  std::string walked = start;
  for (size_t from = start.size(); from < dir.size();) {
    const size_t end = dir.find('/', from);
    const std::string name = dir.substr(from, end - from);
    from = end == std::string::npos ? dir.size() : end + 1;
    if (name.empty() || name == ".") continue;
    walked += name + "/";
    int next = OpenFolder(folder, name.c_str(), O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        CloseQuietly(folder);
        RaiseIo("Cannot create folder", walked, error);
      }
      next = OpenFolder(folder, name.c_str(), O_NOFOLLOW);
    }
    if (next < 0) {
      const int error = errno;
      struct stat st {};
      const bool link =
          ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      CloseQuietly(folder);
      if (link)
        throw EPathRefused("Refused to write below \"" + walked +
                               "\": a symbolic link, not a folder of the program's own",
                           ELOOP);
      RaiseIo("Cannot open folder", walked, error);
    }
    CloseQuietly(folder);
    folder = next;
  }
  return folder;
}

// The process id in a temporary file's name ".<name>.<pid>.<n>.tmp", or 0 for any other name.
pid_t TemporaryFileOwner(std::string_view entry) {
  if (entry.size() < 2 + kTempTail.size() || entry[0] != '.' || !entry.ends_with(kTempTail))
    return 0;
  entry.remove_suffix(kTempTail.size());
  const size_t counterDot = entry.rfind('.');
  if (counterDot == std::string_view::npos || counterDot == 0) return 0;
  const size_t pidDot = entry.rfind('.', counterDot - 1);
  if (pidDot == std::string_view::npos || pidDot == 0) return 0;
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = entry.substr(pidDot + 1, counterDot - pidDot - 1);
  if (!digits(pid) || !digits(entry.substr(counterDot + 1))) return 0;
  const long long value = std::stoll(std::string(pid));
  return value > 0 && value <= INT32_MAX ? static_cast<pid_t>(value) : 0;
}

}  // namespace

std::string TemporaryNameFor(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + std::string(kTempTail);
}

TAtomicFile::TAtomicFile(const std::string& path, mode_t newFileMode, TFolders folders) {
  fTarget = ExpandFileName(path);
  const std::string dirPath = ExtractFilePath(fTarget);
  fName = ExtractFileName(fTarget);
  if (fName.empty()) RaiseIo("Cannot create file", fTarget, EISDIR);
  fDir = OpenFolderForWriting(dirPath, folders == TFolders::Create);
  int error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fTempName = TemporaryNameFor(fName);
    fFd = ::openat(fDir, fTempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   newFileMode);
    if (fFd >= 0) return;
    error = errno;
    if (error != EEXIST && error != EINTR) break;
  }
  fTempName.clear();
  CloseQuietly(fDir);
  RaiseIo("Cannot create file", fTarget, error);
}

TAtomicFile::~TAtomicFile() {
  Abandon();
}

void TAtomicFile::Write(std::string_view bytes) {
  if (fFd < 0) RaiseIo("Cannot write file", fTarget, EBADF);
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fFd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIo("Cannot write file", fTarget, errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
    fSize += static_cast<uint64_t>(n);
  }
}

void TAtomicFile::SetMode(mode_t mode) {
  fModeSet = true;
  fMode = mode & 07777;
}

bool TAtomicFile::SetDate(TDateTime date) {
  time_t t;
  long nsec;
  if (!LocalDateTimeToFileTime(date, t, nsec)) return false;
  const timespec time{t, nsec};
  SetTimes(time, time);
  return true;
}

void TAtomicFile::SetTimes(const timespec& access, const timespec& modified) {
  fTimesSet = true;
  fTimes[0] = access;
  fTimes[1] = modified;
}

void TAtomicFile::Commit(void (*beforeRename)()) {
  if (fFd < 0) RaiseIo("Cannot write file", fTarget, EBADF);
  int error = 0;
  if (!fModeSet) {
    struct stat old {};
    if (::fstatat(fDir, fName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
      SetMode(old.st_mode);
  }
  if (fModeSet && ::fchmod(fFd, fMode) != 0) error = errno;
  // The times go last: every write before them would set the last-write time to now.
  if (!error && fTimesSet && ::futimens(fFd, fTimes) != 0) error = errno;
  if (!error && ::fsync(fFd) != 0) error = errno;
  if (!error && ::close(std::exchange(fFd, -1)) != 0) error = errno;
  if (!error && beforeRename) beforeRename();
  if (!error) {
    std::unique_lock lock(FileLock);
    if (::renameat(fDir, fTempName.c_str(), fDir, fName.c_str()) != 0) error = errno;
  }
  if (error) {
    Abandon();
    RaiseIo("Cannot write file", fTarget, error);
  }
  // The rename itself lasts a power cut only once the folder is on the disk too.
  ::fsync(fDir);
  fTempName.clear();
  CloseQuietly(fDir);
}

void TAtomicFile::Abandon() {
  CloseQuietly(fFd);
  if (fDir >= 0 && !fTempName.empty()) ::unlinkat(fDir, fTempName.c_str(), 0);
  fTempName.clear();
  CloseQuietly(fDir);
}

int RemoveStaleTemporaries(const std::string& dir) {
  // No lock: a dead process's temporary file is nobody's, and readers of the mirror need not
  // wait for a folder's listing.
  std::string full = ExpandFileName(dir);
  if (full.empty()) return 0;
  if (full.back() != '/') full += '/';
  int folder;
  try {
    folder = OpenFolderForWriting(full, false);
  } catch (const EInOutError&) {
    return 0;
  }
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return 0;
  }
  const pid_t self = ::getpid();
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = TemporaryFileOwner(entry->d_name);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace velm
