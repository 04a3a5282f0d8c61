#include "platform/FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/ProgramPath.h"

namespace velm {

std::shared_mutex FileLock;

namespace {

constexpr TDateTime kOneMinute = 1.0 / (24 * 60);
constexpr int kTempNameAttempts = 100;

[[noreturn]] void RaiseIo(const char* what, const std::string& path, int error) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + std::strerror(error), error);
}

// Closes the descriptor at the end of its scope.
class TFileHandle {
 public:
  explicit TFileHandle(int fd) : fFd(fd) {}
  ~TFileHandle() {
    if (fFd >= 0) ::close(fFd);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const { return fFd; }
  TFileHandle& operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
      if (fFd >= 0) ::close(fFd);
      fFd = std::exchange(other.fFd, -1);
    }
    return *this;
  }
  // Closes now and reports the error close gives (a delayed write error shows up here).
  int Close() {
    const int r = ::close(fFd);
    fFd = -1;
    return r == 0 ? 0 : errno;
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fFd, -1); }

 private:
  int fFd;
};

int OpenForReading(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseIo("Cannot open file", path, errno);
  return fd;
}

// 0 on success, else the errno value.
int WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads up to limit bytes (all when limit is SIZE_MAX) into out, sized first for expected bytes;
// 0 on success, else errno.
int ReadUpTo(int fd, TByteBuffer& out, size_t limit, size_t expected) {
  out.resize(std::min(limit, expected + 1));
  size_t used = 0;
  while (used < limit) {
    if (out.size() == used) out.resize(std::min(limit, std::max<size_t>(used * 2, 65536)));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return 0;
}

// Size of a regular file, 0 for anything else (its bytes are read until the end anyway).
size_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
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

// The folder dir ("/a/b/c/", full) opened to write into, missing folders created. Below the
// program folder each step is opened with O_NOFOLLOW, so a symbolic link on the way is refused
// instead of followed; the program folder itself, and a folder outside it, are taken as found.
int OpenFolderForWriting(const std::string& dir) {
  const std::string root = ExeDir();
  const bool inside = !root.empty() && dir.size() >= root.size() && dir.starts_with(root);
  if (!inside) CreateFolders(dir);
  const std::string start = inside ? root : dir;
  TFileHandle folder(OpenFolder(AT_FDCWD, start.c_str(), 0));
  if (folder.Get() < 0) RaiseIo("Cannot open folder", start, errno);
  std::string walked = start;
  for (size_t from = start.size(); from < dir.size();) {
    const size_t end = dir.find('/', from);
    const std::string name = dir.substr(from, end - from);
    from = end == std::string::npos ? dir.size() : end + 1;
    if (name.empty() || name == ".") continue;
    walked += name + "/";
    int next = OpenFolder(folder.Get(), name.c_str(), O_NOFOLLOW);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(folder.Get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        RaiseIo("Cannot create folder", walked, errno);
      next = OpenFolder(folder.Get(), name.c_str(), O_NOFOLLOW);
    }
    if (next < 0) {
      const int error = errno;
      struct stat st {};
      if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        throw EPathRefused("Refused to write below \"" + walked +
                               "\": a symbolic link, not a folder of the program's own",
                           ELOOP);
      RaiseIo("Cannot open folder", walked, error);
    }
    folder = TFileHandle(next);
  }
  return folder.Release();
}

// A new temporary file in the open folder dir beside name: ".<name>.<pid>.<n>.tmp".
int CreateTempFile(int dir, const std::string& dirPath, const std::string& name,
                   std::string& tempName) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tempName = "." + name + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + ".tmp";
    const int fd =
        ::openat(dir, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST && errno != EINTR) RaiseIo("Cannot create file", dirPath + tempName, errno);
  }
  RaiseIo("Cannot create file", dirPath + tempName, EEXIST);
}

}  // namespace

TDateTime GetFileDate(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return kNoFileDate;
  return FileTimeToLocalDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool SetFileDate(const std::string& path, TDateTime date) {
  time_t t;
  long nsec;
  if (!LocalDateTimeToFileTime(date, t, nsec)) return false;
  // Opened for writing as Windows requires; O_NONBLOCK keeps a FIFO from
  // blocking the caller.
  TFileHandle file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return false;
  const struct timespec times[2] = {{t, nsec}, {t, nsec}};
  return ::futimens(file.Get(), times) == 0;
}

bool SameFileDate(TDateTime a, TDateTime b) {
  return std::fabs(a - b) < kOneMinute;
}

void SaveStreamToFile(const TMemoryStream& stream, const std::string& path) {
  std::unique_lock lock(FileLock);
  const std::string full = ExpandFileName(path);
  const std::string dirPath = ExtractFilePath(full);
  const std::string name = ExtractFileName(full);
  if (name.empty()) RaiseIo("Cannot create file", full, EISDIR);
  TFileHandle dir(OpenFolderForWriting(dirPath));

  std::string tempName;
  TFileHandle temp(CreateTempFile(dir.Get(), dirPath, name, tempName));
  struct stat old {};
  int error = 0;
  if (::fstatat(dir.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(temp.Get(), old.st_mode & 07777) != 0)
    error = errno;
  if (!error) error = WriteAll(temp.Get(), stream.Memory(), stream.Size());
  const int closeError = temp.Close();
  if (!error) error = closeError;
  if (!error && ::renameat(dir.Get(), tempName.c_str(), dir.Get(), name.c_str()) != 0)
    error = errno;
  if (error) {
    ::unlinkat(dir.Get(), tempName.c_str(), 0);
    RaiseIo("Cannot write file", full, error);
  }
}

namespace {

// The process id in a temporary file's name ".<name>.<pid>.<n>.tmp", or 0 for any other name.
pid_t TemporaryFileOwner(std::string_view entry) {
  constexpr std::string_view kTail = ".tmp";
  if (entry.size() < 2 + kTail.size() || entry[0] != '.' || !entry.ends_with(kTail)) return 0;
  entry.remove_suffix(kTail.size());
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

int RemoveStaleTemporaries(const std::string& dir) {
  // No lock: a dead process's temporary file is nobody's, and readers of the mirror need not
  // wait for a folder's listing.
  std::string full = ExpandFileName(dir);
  if (full.empty()) return 0;
  if (full.back() != '/') full += '/';
  int folder;
  try {
    folder = OpenFolderForWriting(full);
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

std::unique_ptr<TMemoryStream> LoadFileToStream(const std::string& path) {
  TLocalFile file;
  if (!file.Open(path)) RaiseIo("Cannot open file", path, file.OpenError());
  return file.ReadAll();
}

std::string ReadFileStart(const std::string& path, size_t n) {
  TFileHandle file(OpenForReading(path));
  TByteBuffer bytes;
  if (const int error = ReadUpTo(file.Get(), bytes, n, SizeOf(file.Get())))
    RaiseIo("Cannot read file", path, error);
  return std::string(bytes.begin(), bytes.end());
}

TLocalFile::~TLocalFile() {
  if (fFd >= 0) ::close(fFd);
}

bool TLocalFile::Open(const std::string& path) {
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  do fFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fFd < 0 && errno == EINTR);
  if (fFd < 0) {
    fOpenError = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fOpenError = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fFd);
    fFd = -1;
    return false;
  }
  fSize = static_cast<size_t>(st.st_size);
  fDate = FileTimeToLocalDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fPath = path;
  return true;
}

std::unique_ptr<TMemoryStream> TLocalFile::ReadAll() {
  std::shared_lock lock(FileLock);
  auto stream = std::make_unique<TMemoryStream>();
  TByteBuffer& bytes = stream->Bytes();
  bytes.resize(fSize);
  size_t used = 0;
  while (used < fSize) {
    const ssize_t n = ::pread(fFd, bytes.data() + used, fSize - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIo("Cannot read file", fPath, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return stream;
}

}  // namespace velm
