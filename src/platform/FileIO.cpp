/*
 * Reads, writes and dates files, and throws EInOutError carrying the errno value. TLocalFile takes
 * its size, date and bytes from one descriptor opened once, and reads under FileLock held shared;
 * ReadFileStart takes no lock. Whole-file writes go through TAtomicFile. Dates are converted with
 * the standard-offset file routines of DateTime.h.
 */
#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/ProgramPath.h"

namespace velm {

std::shared_mutex FileLock;

namespace {

constexpr TDateTime kOneMinute = 1.0 / (24 * 60);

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
  // Closes the descriptor it holds, then takes the other handle's descriptor and leaves the other
  // at -1.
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
  // The open is retried while a signal interrupts it; any other error is thrown.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseIo("Cannot open file", path, errno);
  return fd;
}

// Reads up to limit bytes (all when limit is SIZE_MAX) into out, sized first for expected bytes;
// 0 on success, else errno.
int ReadUpTo(int fd, TByteBuffer& out, size_t limit, size_t expected) {
  // One slot beyond the expected size lets the read that reports the end fit without growing: 100
  // expected bytes get 101 slots, one read returns 100, the next returns 0. A limit of 0 reads
  // nothing.
  out.resize(std::min(limit, expected + 1));
  size_t used = 0;
  while (used < limit) {
    // When the buffer is full it doubles, to at least 64 KiB and at most limit; a pipe (expected
    // 0) starts at 1 byte, then grows to 65536.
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

}  // namespace

TDateTime GetFileDate(const std::string& path) {
  struct stat st {};
  // An empty path returns this without calling stat.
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
  // Access and last-write times both get the same moment.
  const struct timespec times[2] = {{t, nsec}, {t, nsec}};
  return ::futimens(file.Get(), times) == 0;
}

bool SameFileDate(TDateTime a, TDateTime b) {
  // Example: dates 30 seconds apart match; dates 61 seconds apart do not.
  return std::fabs(a - b) < kOneMinute;
}

void SaveStreamToFile(const TMemoryStream& stream, const std::string& path) {
  TAtomicFile file(path);
  file.Write(stream.Memory(), stream.Size());
  // Commit puts the file in place only after the whole stream has been written.
  file.Commit();
}

std::unique_ptr<TMemoryStream> LoadFileToStream(const std::string& path) {
  TLocalFile file;
  if (!file.Open(path)) RaiseIo("Cannot open file", path, file.OpenError());
  return file.ReadAll();
}

std::string ReadFileStart(const std::string& path, size_t n) {
  TFileHandle file(OpenForReading(path));
  TByteBuffer bytes;
  // The fstat size lets a regular file fit in one buffer; n caps what is read.
  if (const int error = ReadUpTo(file.Get(), bytes, n, SizeOf(file.Get())))
    RaiseIo("Cannot read file", path, error);
  return std::string(bytes.begin(), bytes.end());
}

TLocalFile::~TLocalFile() {
  if (fFd >= 0) ::close(fFd);
}

bool TLocalFile::Open(const std::string& path) {
  // Reopening drops any file held before, even if the new open then fails.
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
  // O_NONBLOCK keeps the open of a FIFO from blocking; the FIFO is refused just below.
  do fFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fFd < 0 && errno == EINTR);
  if (fFd < 0) {
    fOpenError = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat itself fails, st stays zeroed, so the error reported is EINVAL.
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
  // Held shared, so a writer's exclusive hold for its rename waits until this read ends.
  std::shared_lock lock(FileLock);
  auto stream = std::make_unique<TMemoryStream>();
  TByteBuffer& bytes = stream->Bytes();
  bytes.resize(fSize);
  size_t used = 0;
  while (used < fSize) {
    // pread at explicit offsets ignores the descriptor's position and reads at most the size seen
    // at Open, so growth since then is left out.
    const ssize_t n = ::pread(fFd, bytes.data() + used, fSize - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseIo("Cannot read file", fPath, errno);
    }
    // A file cut since Open ends the read early.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return stream;
}

}  // namespace velm
