/*
 * Wraps a TCP socket descriptor, optionally with an OpenSSL TLS session on it, as blocking-style
 * calls with millisecond deadlines. Reads go through a per-socket buffer (fBuffer, read position
 * fBufferPos): each read attempt never waits, and waiting happens only in poll until a deadline,
 * so line, packet, fixed-length and splice reads all see bytes that an earlier call left over.
 * Sends loop on non-blocking writes and poll for writability until SendTimeout. Every public
 * operation clears fLastError first and records failures there, mostly mapped from errno. While
 * TLS is on, file sends and splicing fall back to copies so every byte passes through SSL, and
 * SIGPIPE is held back around calls that can write without MSG_NOSIGNAL.
 */
#include "platform/TCPBlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/OpenSslError.h"

namespace velm {
namespace {

// Size of the scratch receive buffer, so also the most one read takes, and the size of consumed
// prefix past which CompactBuffer erases it.
constexpr size_t kRecvChunk = 65536;

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t DeadlineAfter(int timeoutMs) {
  // Negative timeouts count as zero, giving a deadline of now; waiting without a limit is asked
  // for by a separate flag instead.
  return SteadyMs() + std::max(timeoutMs, 0);
}

int RemainingMs(int64_t deadlineMs) {
  // Clamped at zero, so a poll after the deadline returns at once instead of waiting.
  return static_cast<int>(std::max<int64_t>(deadlineMs - SteadyMs(), 0));
}

// poll() that survives signals; returns poll's result.
int PollRetry(pollfd* fds, nfds_t count, int64_t deadlineMs, bool forever) {
  for (;;) {
    // Each retry after EINTR recomputes the remaining time, so signals do not stretch the
    // deadline; forever waits without limit.
    int rc = ::poll(fds, count, forever ? -1 : RemainingMs(deadlineMs));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

void SetNoDelay(int fd) {
  // Turns off Nagle's delay for small writes; a failure is ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[16];
  // The 16-byte buffer fits either address form; the parsed value itself is not used.
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

TTCPBlockSocket::~TTCPBlockSocket() {
  CloseSocket();
}

void TTCPBlockSocket::SetErrorFromErrno(int err) {
  // Codes for the listed errno values; any other errno e becomes 10000 + e, e.g. 5 gives 10005,
  // and 0 clears the error. EAGAIN counts as a timeout because reads and writes here only see it
  // after a deadline.
  switch (err) {
    case 0:
      fLastError = 0;
      break;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      fLastError = kSockErrConnReset;
      break;
    case ETIMEDOUT:
    case EAGAIN:
      fLastError = kSockErrTimedOut;
      break;
    case EADDRINUSE:
      fLastError = kSockErrAddrInUse;
      break;
    case ECONNREFUSED:
      fLastError = kSockErrConnRefused;
      break;
    case ENOTCONN:
      fLastError = kSockErrNotConnected;
      break;
    case ENOBUFS:
      fLastError = kSockErrNoBuffers;
      break;
    default:
      fLastError = 10000 + err;
      break;
  }
}

void TTCPBlockSocket::SetSocket(int handle, std::string alreadyRead) {
  // Any previous descriptor and TLS session are closed first; alreadyRead becomes the start of the
  // read buffer, read from position zero.
  CloseSocket();
  fSocket = handle;
  fLastError = 0;
  fBuffer = std::move(alreadyRead);
  if (fSocket != kInvalidSocket) SetNoDelay(fSocket);
}

int TTCPBlockSocket::ReleaseSocket(std::string& unread) {
  // A TLS session cannot go with a bare descriptor, so the socket is closed and the caller gets
  // kInvalidSocket and no bytes.
  if (fTls) {
    unread.clear();
    CloseSocket();
    return kInvalidSocket;
  }
  // Unread bytes go to the caller and the descriptor is handed over without being closed; the
  // caller owns it from here.
  unread = fBuffer.substr(fBufferPos);
  const int handle = fSocket;
  fSocket = kInvalidSocket;
  fBuffer.clear();
  fBufferPos = 0;
  fSkipLeadingLF = false;
  return handle;
}

void TTCPBlockSocket::CloseSocket() {
  if (fTls) {
    // The close is said once, without waiting for the peer's.
    TSigPipeHeld heldBack;
    // The close notice is sent only when no TLS failure was recorded; a failed or refused shutdown
    // leaves nothing in OpenSSL's error queue.
    if (!fTlsFailure.empty() || SSL_shutdown(fTls) < 0) ERR_clear_error();
    SSL_free(fTls);
    fTls = nullptr;
    fTlsWantsWrite = false;
  }
  if (fSocket != kInvalidSocket) ::close(fSocket);
  fSocket = kInvalidSocket;
  // Unread buffered bytes are dropped with the connection.
  fBuffer.clear();
  fBufferPos = 0;
  fSkipLeadingLF = false;
}

// IPv4 only; port "0" is allowed and lets the system pick one, which GetLocalPort then reports.
void TTCPBlockSocket::Bind(const std::string& ip, const std::string& port) {
  CloseSocket();
  fLastError = 0;
  fSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fSocket == kInvalidSocket) return SetErrorFromErrno(errno);
  int one = 1;
  ::setsockopt(fSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  char* end = nullptr;
  long portNumber = std::strtol(port.c_str(), &end, 10);
  // A port with trailing characters ("8080x"), out of range, or an IP that is not dotted IPv4 is
  // reported as kSockErrHostNotFound, and no socket stays open.
  if (port.empty() || *end != '\0' || portNumber < 0 || portNumber > 65535 ||
      ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    CloseSocket();
    fLastError = kSockErrHostNotFound;
    return;
  }
  addr.sin_port = htons(static_cast<uint16_t>(portNumber));
  // The error code is taken before CloseSocket so close cannot overwrite errno.
  if (::bind(fSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    // A socket left open here would listen on a port of the system's choosing.
    CloseSocket();
    SetErrorFromErrno(err);
  }
}

int TTCPBlockSocket::GetLocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // Zero when there is no socket or its address cannot be read.
  if (fSocket == kInvalidSocket ||
      ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

void TTCPBlockSocket::SetLinger(bool enable, int lingerMs) {
  linger value{};
  value.l_onoff = enable ? 1 : 0;
  // Rounded down to whole seconds: 1500 ms gives 1 s, and anything under 1000 ms with enable set
  // gives a zero linger, an abortive close.
  value.l_linger = lingerMs / 1000;
  if (fSocket != kInvalidSocket &&
      ::setsockopt(fSocket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0)
    SetErrorFromErrno(errno);
}

void TTCPBlockSocket::Listen() {
  fLastError = 0;
  // Listening needs the socket that Bind made.
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return;
  }
  if (::listen(fSocket, SOMAXCONN) != 0) SetErrorFromErrno(errno);
}

int TTCPBlockSocket::Accept() {
  fLastError = 0;
  int fd;
  do {
    // Retried on EINTR; the caller gets a bare descriptor and becomes its owner (SetSocket takes
    // one).
    fd = ::accept4(fSocket, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetErrorFromErrno(errno);
    return kInvalidSocket;
  }
  // The listener's linger setting is not wanted on the connections: an abortive close would
  // throw away the end of the last answer still in the send queue.
  linger off{};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
  return fd;
}

// Resolves IPv4 addresses only and tries each in turn until one connects; the socket is made
// non-blocking so the connect can be bounded by ConnectionTimeout, where zero or less waits
// without limit.
void TTCPBlockSocket::Connect(const std::string& host, const std::string& port) {
  CloseSocket();
  fLastError = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
    fLastError = kSockErrHostNotFound;
    return;
  }
  int err = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int64_t deadline = DeadlineAfter(ConnectionTimeout);
      rc = PollRetry(&p, 1, deadline, ConnectionTimeout <= 0);
      // A poll that times out is reported as ETIMEDOUT, which maps to kSockErrTimedOut.
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        int soErr = 0;
        socklen_t len = sizeof(soErr);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        // The connect's own result comes from SO_ERROR; putting it in errno lets the failure path
        // below record it.
        rc = soErr == 0 ? 0 : -1;
        errno = soErr;
      }
    }
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, flags);
      SetNoDelay(fd);
      fSocket = fd;
      ::freeaddrinfo(list);
      return;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  // When every address fails, the error of the last attempt is recorded.
  SetErrorFromErrno(err);
}

namespace {

// A loopback address, the any-address, or an address of one of this machine's interfaces.
bool IsOwnAddress(const in_addr& address) {
  const uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) == 127 || host == INADDR_ANY) return true;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, the address counts as not own.
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* a = list; a && !own; a = a->ifa_next)
    own = a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == address.s_addr;
  ::freeifaddrs(list);
  return own;
}

}  // namespace

// True only when the IPv4 peer's port equals port and its address is this machine's; IPv6 peers
// and unconnected sockets give false.
bool TTCPBlockSocket::PeerIsOwnEndpoint(int port) const {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (fSocket == kInvalidSocket ||
      ::getpeername(fSocket, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.sin_family != AF_INET)
    return false;
  return ntohs(peer.sin_port) == port && IsOwnAddress(peer.sin_addr);
}

bool TTCPBlockSocket::WaitWritable(int64_t deadlineMs) {
  pollfd p{fSocket, POLLOUT, 0};
  // SendTimeout of zero or less waits without limit; running out of time records kSockErrTimedOut.
  const int rc = PollRetry(&p, 1, deadlineMs, SendTimeout <= 0);
  if (rc == 0) fLastError = kSockErrTimedOut;
  if (rc < 0) SetErrorFromErrno(errno);
  return rc > 0;
}

void TTCPBlockSocket::SendString(std::string_view data) {
  fLastError = 0;
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return;
  }
  // With TLS on, bytes must be encrypted, so the whole send goes through SSL_write.
  if (fTls) return SendTls(data);
  // One deadline covers the whole string, not each piece.
  int64_t deadline = DeadlineAfter(SendTimeout);
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n =
        ::send(fSocket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(deadline)) return;
      continue;
    }
    // A send that takes nothing is treated as EPIPE, that is kSockErrConnReset; how much went out
    // before a failure is not reported.
    return SetErrorFromErrno(n < 0 ? errno : EPIPE);
  }
}

// Blocks SIGPIPE for this thread and remembers whether one was already pending, so the destructor
// knows which SIGPIPE arose in the scope.
TSigPipeHeld::TSigPipeHeld() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &fPrevious);
  sigset_t pending;
  sigpending(&pending);
  fWasPending = sigismember(&pending, SIGPIPE) == 1;
}

TSigPipeHeld::~TSigPipeHeld() {
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE raised within the scope is taken off the pending set so it is never delivered once
  // the mask is restored; one pending before the scope stays.
  if (!fWasPending && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &fPrevious, nullptr);
}

// Sends count bytes of the file starting at offset start; the file's own position is not moved,
// since sendfile is given the offset.
void TTCPBlockSocket::SendFile(int fileFd, size_t count, size_t start) {
  fLastError = 0;
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return;
  }
  // TLS has to see every byte on its way.
  if (fTls) return SendFileByCopy(fileFd, count, start);
  // sendfile has no flag against SIGPIPE.
  TSigPipeHeld heldBack;
  // sendfile has no don't-wait flag: the socket does not wait for the call's length.
  const int flags = ::fcntl(fSocket, F_GETFL, 0);
  // Made non-blocking only for the duration of the loop; the loop only breaks, never returns, so
  // the mode is always restored below.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fSocket, F_SETFL, flags | O_NONBLOCK);
  int64_t deadline = DeadlineAfter(SendTimeout);
  off_t offset = static_cast<off_t>(start);
  const size_t end = start + count;
  while (static_cast<size_t>(offset) < end) {
    ssize_t n = ::sendfile(fSocket, fileFd, &offset, end - static_cast<size_t>(offset));
    if (n > 0) continue;
    // sendfile returns zero when the file has no more bytes at the offset, which is reported as
    // kSockErrConnReset.
    if (n == 0) {
      fLastError = kSockErrConnReset;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(deadline)) break;
      continue;
    }
    SetErrorFromErrno(errno);
    break;
  }
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fSocket, F_SETFL, flags);
}

void TTCPBlockSocket::CompactBuffer() {
  // All consumed: the buffer is emptied. Otherwise the consumed prefix is erased only past 64 KiB,
  // e.g. position 70000 with 100 unread moves those 100 bytes to the front, so small reads do not
  // shift the buffer each time.
  if (fBufferPos == fBuffer.size()) {
    fBuffer.clear();
    fBufferPos = 0;
  } else if (fBufferPos > kRecvChunk) {
    fBuffer.erase(0, fBufferPos);
    fBufferPos = 0;
  }
}

std::string TTCPBlockSocket::TakeBuffered(size_t count) {
  // substr clips count to what is buffered, so fewer bytes may come back.
  std::string out = fBuffer.substr(fBufferPos, count);
  fBufferPos += out.size();
  CompactBuffer();
  return out;
}

// One read attempt that never waits: bytes read, 0 when the peer has closed, or -1 with errno set,
// EAGAIN meaning nothing yet.
ssize_t TTCPBlockSocket::RecvNow(char* buffer, size_t capacity) {
  if (fTls) {
    // Cleared before each read so a stale want-write does not make ReadEvents poll for
    // writability.
    fTlsWantsWrite = false;
    ERR_clear_error();
    errno = 0;
    // A read may answer a key update of the peer: a write, without SIGPIPE.
    TSigPipeHeld heldBack;
    // SSL_read takes an int length, hence the clip to INT_MAX.
    const int n = SSL_read(fTls, buffer, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(fTls, n)) {
      case SSL_ERROR_WANT_WRITE:
        // Remembered so the next poll waits for writability, which is what OpenSSL needs before it
        // can read on.
        fTlsWantsWrite = true;
        [[fallthrough]];
      case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        // The peer closed without TLS's close: no more bytes either way.
        if (errno == 0 || ERR_peek_error() == 0) return 0;
        return -1;
      default:
        // Any other TLS failure keeps OpenSSL's reason in fTlsFailure and reports EPROTO.
        fTlsFailure = TakeOpenSslError();
        errno = EPROTO;
        return -1;
    }
  }
  ssize_t n;
  // Non-blocking per call via MSG_DONTWAIT, retried on EINTR.
  do n = ::recv(fSocket, buffer, capacity, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

void TTCPBlockSocket::AppendReceived(size_t count) {
  // Compacting first keeps the consumed prefix from growing with each append.
  CompactBuffer();
  fBuffer.append(fScratch.get(), count);
  // RecvString returned a line ended by a CR that was the last buffered byte; an LF arriving as
  // the next byte belongs to that CR and is dropped, e.g. "abc\r" then "\ndef" gives "abc" and
  // then "def", not an empty line. The flag is cleared once any byte arrives.
  if (fSkipLeadingLF && fBuffer.size() > fBufferPos) {
    if (fBuffer[fBufferPos] == '\n') ++fBufferPos;
    fSkipLeadingLF = false;
  }
}

bool TTCPBlockSocket::FillBuffer(int64_t deadlineMs) {
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return false;
  }
  // Received into a scratch buffer kept for the socket's life and appended: the read buffer
  // only ever grows by what came, and the wait is skipped when the bytes are already there.
  if (!fScratch) fScratch = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  ssize_t n = RecvNow(fScratch.get(), kRecvChunk);
  // Waiting happens only when the immediate read found nothing, and then only until the deadline;
  // a deadline already past gives one immediate poll.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const int rc = PollReadable(deadlineMs, false);
    if (rc == 0) fLastError = kSockErrTimedOut;
    if (rc <= 0) return false;
    n = RecvNow(fScratch.get(), kRecvChunk);
  }
  if (n == 0) {
    // A closed peer is reported as kSockErrConnReset.
    fLastError = kSockErrConnReset;
    return false;
  }
  if (n < 0) {
    // Readiness without data (a spurious wake-up) simply counts as nothing read yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    SetErrorFromErrno(errno);
    return false;
  }
  AppendReceived(static_cast<size_t>(n));
  return true;
}

// Buffered bytes are served first without touching the socket; otherwise one read that never
// waits. Returning -1 with fLastError still 0 means nothing has come yet, unlike a real failure.
ssize_t TTCPBlockSocket::RecvSome(char* buffer, size_t capacity) {
  fLastError = 0;
  if (LineBufferSize() > 0) {
    const size_t n = std::min(capacity, LineBufferSize());
    std::memcpy(buffer, fBuffer.data() + fBufferPos, n);
    fBufferPos += n;
    CompactBuffer();
    return static_cast<ssize_t>(n);
  }
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return -1;
  }
  const ssize_t n = RecvNow(buffer, capacity);
  if (n == 0) fLastError = kSockErrConnReset;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) SetErrorFromErrno(errno);
  return n;
}

// Returns one line without its end and consumes it. With ConvertLineEnd, CR, LF and CR LF each end
// a line; without it only CR LF does, and a lone CR or LF stays in the line. An empty result is
// either an empty line (fLastError 0) or a failure; on a too-long line nothing is consumed.
std::string TTCPBlockSocket::RecvString(int timeoutMs) {
  fLastError = 0;
  int64_t deadline = DeadlineAfter(timeoutMs);
  size_t scanned = 0;  // bytes after fBufferPos already known to hold no line end
  // Room for the longest allowed line and its CR LF; beyond that no line end needs to be seen.
  const size_t window = MaxLineLength > 0 ? MaxLineLength + 2 : SIZE_MAX;
  for (;;) {
    const char* base = fBuffer.data() + fBufferPos;
    size_t avail = fBuffer.size() - fBufferPos;
    size_t limit = std::min(avail, window);
    size_t lineLength = SIZE_MAX, used = 0;
    // Starts where the previous pass stopped, so each byte is scanned once; the CR LF check looks
    // one byte back, which is still buffered when scanned is past zero.
    for (size_t i = scanned; i < limit && lineLength == SIZE_MAX; ++i) {
      char c = base[i];
      if (ConvertLineEnd && (c == '\n' || c == '\r')) {
        lineLength = i;
        used = i + 1;
        if (c == '\r') {
          // A CR that is the last available byte cannot show yet whether an LF follows: the line
          // is returned now and the flag lets AppendReceived drop that LF later.
          if (used < avail) {
            if (base[used] == '\n') ++used;
          } else {
            fSkipLeadingLF = true;
          }
        }
      } else if (!ConvertLineEnd && c == '\n' && i > 0 && base[i - 1] == '\r') {
        lineLength = i - 1;
        used = i + 1;
      }
    }
    if (lineLength != SIZE_MAX) {
      if (MaxLineLength > 0 && lineLength > MaxLineLength) {
        // The line is rejected, so an LF that follows its CR must not be skipped.
        fSkipLeadingLF = false;
        fLastError = kSockErrNoBuffers;
        return {};
      }
      std::string line(base, lineLength);
      fBufferPos += used;
      CompactBuffer();
      return line;
    }
    // No line end within the window means the line is too long: with MaxLineLength 10 the window
    // is 12, and 12 bytes without an end fail with kSockErrNoBuffers.
    if (limit >= window) {
      fLastError = kSockErrNoBuffers;
      return {};
    }
    scanned = limit;
    // Timeout, close and other failures keep the error FillBuffer recorded.
    if (!FillBuffer(deadline)) return {};
    // A skipped LF shifts the unread part by one.
    size_t nowAvail = fBuffer.size() - fBufferPos;
    if (nowAvail < scanned) scanned = nowAvail;
  }
}

// Waits until at least one byte is buffered, then returns and consumes everything buffered.
std::string TTCPBlockSocket::RecvPacket(int timeoutMs) {
  fLastError = 0;
  int64_t deadline = DeadlineAfter(timeoutMs);
  while (LineBufferSize() == 0) {
    if (!FillBuffer(deadline)) return {};
  }
  return TakeBuffered(LineBufferSize());
}

// Exactly length bytes or an empty result; on failure the bytes gathered so far stay buffered, so
// a later call continues from them. A length of zero returns at once.
std::string TTCPBlockSocket::RecvBufferStr(size_t length, int timeoutMs) {
  fLastError = 0;
  int64_t deadline = DeadlineAfter(timeoutMs);
  while (LineBufferSize() < length) {
    if (!FillBuffer(deadline)) return {};
  }
  return TakeBuffered(length);
}

// Forwards at most piece bytes to to: buffered bytes first, a copy when either side uses TLS,
// otherwise a kernel splice through pipeFds. Returns the bytes taken from this socket, 0 when it
// closed, -1 when nothing was ready (fLastError 0) or on failure. With leftInPipe, bytes that
// cannot go on by drainUntilMs stay in the pipe and are counted there; the caller must send them
// before anything else.
ssize_t TTCPBlockSocket::SpliceTo(TTCPBlockSocket& to, const int pipeFds[2], size_t piece,
                                  size_t* leftInPipe, int64_t drainUntilMs) {
  if (leftInPipe) *leftInPipe = 0;
  fLastError = 0;
  to.fLastError = 0;
  if (LineBufferSize() > 0) {
    const size_t n = std::min(LineBufferSize(), piece);
    to.SendString(std::string_view(fBuffer).substr(fBufferPos, n));
    fBufferPos += n;
    CompactBuffer();
    // A failed send counts as -1, with the reason in to's fLastError.
    return to.fLastError == 0 ? static_cast<ssize_t>(n) : -1;
  }
  if (fSocket == kInvalidSocket || to.fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return -1;
  }
  if (fTls || to.fTls) {
    // TLS has to see every byte on its way: a plain copy through the read buffer.
    if (!fScratch) fScratch = std::make_unique_for_overwrite<char[]>(kRecvChunk);
    // RecvSome never waits, so -1 here with no error just means nothing has come.
    const ssize_t got = RecvSome(fScratch.get(), std::min(piece, kRecvChunk));
    if (got > 0) {
      to.SendBuffer(fScratch.get(), static_cast<size_t>(got));
      if (to.fLastError != 0) return -1;
    }
    return got;
  }
  // Splicing from a blocking socket with nothing to read would wait without a deadline: only
  // what has come is taken, and the caller waits for more (with its deadline).
  pollfd ready{fSocket, POLLIN, 0};
  // A zero-timeout poll: when nothing is readable the result is -1 with no error, and the caller
  // waits.
  if (::poll(&ready, 1, 0) == 0) return -1;
  ssize_t n;
  // SPLICE_F_NONBLOCK covers only the pipe end; the socket end waits or not by its own mode, hence
  // the readiness check above.
  do n = ::splice(fSocket, nullptr, pipeFds[1], nullptr, piece, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    fLastError = kSockErrConnReset;
    return 0;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) SetErrorFromErrno(errno);
    return -1;
  }
  // Everything taken into the pipe goes on before anything else is read (or is left there for
  // the caller). A blocking socket would make splice wait for all of it without a deadline.
  const int flags = ::fcntl(to.fSocket, F_GETFL, 0);
  const bool madeNonBlocking = flags >= 0 && !(flags & O_NONBLOCK);
  if (madeNonBlocking) ::fcntl(to.fSocket, F_SETFL, flags | O_NONBLOCK);
  const int64_t deadline = DeadlineAfter(to.SendTimeout);
  ssize_t result = n;
  for (ssize_t moved = 0; moved < n;) {
    const ssize_t m = ::splice(pipeFds[0], nullptr, to.fSocket, nullptr,
                               static_cast<size_t>(n - moved), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      moved += m;
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // In drain mode, when there is no send timeout or drainUntilMs comes before the send
      // deadline, waiting stops at drainUntilMs; what is still in the pipe then is reported
      // through leftInPipe while the result stays n.
      if (leftInPipe && (to.SendTimeout <= 0 || drainUntilMs < deadline)) {
        pollfd p{to.fSocket, POLLOUT, 0};
        const int rc = PollRetry(&p, 1, drainUntilMs, false);
        if (rc > 0) continue;
        if (rc == 0) {
          *leftInPipe = static_cast<size_t>(n - moved);
        } else {
          to.SetErrorFromErrno(errno);
          result = -1;
        }
        break;
      }
      // Otherwise writability is awaited until the send deadline, and running out of time fails
      // the call.
      if (to.WaitWritable(deadline)) continue;
      result = -1;
      break;
    }
    to.SetErrorFromErrno(m < 0 ? errno : EPIPE);
    result = -1;
    break;
  }
  // The loop only breaks, so the original mode is restored on every path.
  if (madeNonBlocking) ::fcntl(to.fSocket, F_SETFL, flags);
  return result;
}

void TTCPBlockSocket::Consume(size_t count) {
  // Clipped to what is buffered, so overlong counts do no harm.
  fBufferPos += std::min(count, LineBufferSize());
  CompactBuffer();
}

bool TTCPBlockSocket::ReadMore(int timeoutMs) {
  fLastError = 0;
  // A timeout of zero or less reads nothing and reports kSockErrTimedOut.
  if (timeoutMs <= 0) {
    fLastError = kSockErrTimedOut;
    return false;
  }
  return FillBuffer(DeadlineAfter(timeoutMs));
}

// Appends only what is ready now and never waits; false with fLastError 0 means nothing was
// waiting.
bool TTCPBlockSocket::ReadWaiting() {
  fLastError = 0;
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return false;
  }
  if (!fScratch) fScratch = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  const ssize_t n = RecvNow(fScratch.get(), kRecvChunk);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    if (n == 0)
      fLastError = kSockErrConnReset;
    else
      SetErrorFromErrno(errno);
    return false;
  }
  AppendReceived(static_cast<size_t>(n));
  return true;
}

size_t TTCPBlockSocket::WaitingData() const {
  int pending = 0;
  // A failed FIONREAD counts as nothing pending.
  if (fSocket != kInvalidSocket && ::ioctl(fSocket, FIONREAD, &pending) != 0) pending = 0;
  // What TLS holds is still encrypted; only what it has decrypted can be read.
  if (fTls) pending = SSL_pending(fTls);
  return LineBufferSize() + static_cast<size_t>(std::max(pending, 0));
}

bool TTCPBlockSocket::CanRead(int timeoutMs) {
  fLastError = 0;
  // Buffered bytes make a socket readable at once, even after its descriptor is closed.
  if (LineBufferSize() > 0) return true;
  if (fSocket == kInvalidSocket) {
    fLastError = kSockErrNotConnected;
    return false;
  }
  const int64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    // A readable TLS socket may carry only TLS's own messages (a session ticket): it counts
    // once a read would not wait.
    if (fTls && TlsReadReady()) return true;
    // A negative timeout waits without limit; zero polls once.
    const int rc = PollReadable(deadline, timeoutMs < 0);
    // For a plain socket poll's answer is final; a TLS socket loops back so TlsReadReady can tell
    // real data from TLS's own messages.
    if (rc <= 0 || !fTls) return rc > 0;
  }
}

int TTCPBlockSocket::PollReadable(int64_t deadlineMs, bool noDeadline) {
  // HangUpWatch is a second descriptor whose peer hanging up ends the wait; ReadEvents asks for
  // writability when TLS needs to write before it can read.
  pollfd p[2] = {{fSocket, ReadEvents(), 0}, {HangUpWatch, POLLRDHUP, 0}};
  const nfds_t count = HangUpWatch == kInvalidSocket ? 1 : 2;
  const int rc = PollRetry(p, count, deadlineMs, noDeadline);
  if (rc < 0) {
    SetErrorFromErrno(errno);
    return rc;
  }
  // A hang-up on the watched descriptor counts only while this socket has nothing; when both wake,
  // reading wins.
  if (count == 2 && p[1].revents != 0 && p[0].revents == 0) {
    fLastError = kSockErrConnAborted;
    return -1;
  }
  return rc;
}

bool TTCPBlockSocket::CanReadEither(TTCPBlockSocket& a, TTCPBlockSocket& b, int timeoutMs,
                                    bool& aReady, bool& bReady) {
  const int64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    // Buffered or decrypted data counts as ready without polling.
    aReady = a.LineBufferSize() > 0 || (a.fTls && a.TlsReadReady());
    bReady = b.LineBufferSize() > 0 || (b.fTls && b.TlsReadReady());
    if (aReady || bReady) return true;
    pollfd p[2] = {{a.fSocket, a.ReadEvents(), 0}, {b.fSocket, b.ReadEvents(), 0}};
    int rc = PollRetry(p, 2, deadline, timeoutMs < 0);
    if (rc <= 0) return false;
    // Hang-ups and errors count as ready so the following read finds out; POLLOUT counts because
    // ReadEvents may have asked for it.
    const short ready = POLLIN | POLLOUT | POLLHUP | POLLERR;
    aReady = (p[0].revents & ready) != 0;
    bReady = (p[1].revents & ready) != 0;
    // A TLS side that woke is asked again above: it may have had only TLS's own messages.
    if ((aReady && !a.fTls) || (bReady && !b.fTls)) return true;
  }
}

short TTCPBlockSocket::ReadEvents() const {
  // POLLOUT only while the last TLS read needed a write; otherwise POLLIN.
  return fTls && fTlsWantsWrite ? POLLOUT : POLLIN;
}

// The same wait as WaitWritable for any events, with the no-deadline choice given by the caller.
bool TTCPBlockSocket::WaitFor(short events, int64_t deadlineMs, bool noDeadline) {
  pollfd p{fSocket, events, 0};
  const int rc = PollRetry(&p, 1, deadlineMs, noDeadline);
  if (rc == 0) fLastError = kSockErrTimedOut;
  if (rc < 0) SetErrorFromErrno(errno);
  return rc > 0;
}

bool TTCPBlockSocket::TlsReadReady() {
  // SSL_pending counts decrypted bytes OpenSSL holds but has not handed out yet.
  if (SSL_pending(fTls) > 0) return true;
  if (!fScratch) fScratch = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  const ssize_t n = RecvNow(fScratch.get(), kRecvChunk);
  // Data read here is kept in the read buffer, so nothing is lost by asking.
  if (n > 0) {
    AppendReceived(static_cast<size_t>(n));
    return true;
  }
  // Closed or failed: the next read finds out, at once.
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool TTCPBlockSocket::StartTlsServer(ssl_ctx_st* context, int timeoutMs) {
  return StartTls(context, true, {}, timeoutMs);
}

bool TTCPBlockSocket::StartTlsClient(ssl_ctx_st* context, const std::string& host, int timeoutMs) {
  return StartTls(context, false, host, timeoutMs);
}

// Runs the whole handshake before returning, bounded by timeoutMs (zero or less waits without
// limit). The socket stays non-blocking afterwards, so later TLS reads and writes rely on polls.
// On failure the session is freed, fTlsFailure holds the reason, fLastError the code, and the
// connection stays open.
bool TTCPBlockSocket::StartTls(ssl_ctx_st* context, bool server, const std::string& host,
                               int timeoutMs) {
  fLastError = 0;
  fTlsFailure.clear();
  // Every failure path goes through here so the half-made session never outlives the call.
  auto fail = [&](const std::string& why, int error = kSockErrTls) {
    fTlsFailure = why;
    fLastError = error;
    if (fTls) {
      SSL_free(fTls);
      fTls = nullptr;
    }
    return false;
  };
  if (fSocket == kInvalidSocket) return fail("no connection", kSockErrNotConnected);
  if (fTls) return fail("TLS is on already");
  if (!context) return fail("no TLS context");
  // Bytes that came before the handshake would be taken for neither side's: a peer that sends
  // them does not speak TLS the way we answer it.
  if (LineBufferSize() > 0) return fail("bytes came before the TLS handshake");
  fTls = SSL_new(context);
  // Ties the session to this descriptor; OpenSSL's queued reason becomes the failure text.
  if (!fTls || SSL_set_fd(fTls, fSocket) != 1) return fail(TakeOpenSslError());
  if (server) {
    SSL_set_accept_state(fTls);
  } else {
    // A client needs a host: without one the peer's certificate could not be matched to anything.
    if (host.empty()) return fail("no host to verify");
    // The name the certificate must carry; an address is never sent as SNI.
    const bool named = IsIpAddress(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fTls), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(fTls, host.c_str()) == 1 &&
                                 SSL_set1_host(fTls, host.c_str()) == 1;
    if (!named) return fail("cannot verify a certificate for " + host);
    SSL_set_connect_state(fTls);
  }
  // Every wait below is a poll with its deadline; OpenSSL must never block on its own.
  const int flags = ::fcntl(fSocket, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fSocket, F_SETFL, flags | O_NONBLOCK);
  const int64_t deadline = DeadlineAfter(timeoutMs);
  TSigPipeHeld heldBack;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(fTls);
    if (rc == 1) return true;
    const int error = SSL_get_error(fTls, rc);
    // OpenSSL says which direction it waits for; that one is polled until the shared deadline.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, timeoutMs <= 0))
        continue;
      return fail(fLastError == kSockErrTimedOut ? "the TLS handshake took too long"
                                                 : "the connection failed during the TLS handshake",
                  fLastError);
    }
    // Checked before the queued error so a certificate problem gets a readable reason; servers
    // skip it.
    const long verified = server ? X509_V_OK : SSL_get_verify_result(fTls);
    if (verified != X509_V_OK)
      return fail(std::string("certificate verify failed: ") +
                  X509_verify_cert_error_string(verified));
    const std::string cause = TakeOpenSslError();
    if (!cause.empty()) return fail(cause);
    // A failure with nothing queued means the peer simply went away.
    return fail("the peer closed the connection during the TLS handshake", kSockErrConnReset);
  }
}

// Loops until all bytes are written or the SendTimeout deadline passes; how many went out before a
// failure is not reported.
void TTCPBlockSocket::SendTls(std::string_view data) {
  const int64_t deadline = DeadlineAfter(SendTimeout);
  TSigPipeHeld heldBack;
  size_t sent = 0;
  while (sent < data.size()) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(fTls, data.data() + sent,
                            static_cast<int>(std::min<size_t>(data.size() - sent, INT_MAX)));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int error = SSL_get_error(fTls, n);
    // SSL_write may need to read first, e.g. for a handshake message of the peer, hence waiting
    // for either direction.
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      if (!WaitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline, SendTimeout <= 0))
        return;
      continue;
    }
    // Protocol failures keep OpenSSL's reason in fTlsFailure as kSockErrTls.
    if (error == SSL_ERROR_SSL) {
      fTlsFailure = TakeOpenSslError();
      fLastError = kSockErrTls;
      return;
    }
    ERR_clear_error();
    // Other failures come from the socket; without an errno they count as EPIPE.
    return SetErrorFromErrno(errno != 0 ? errno : EPIPE);
  }
}

// Reads the file in 64 KiB pieces at explicit offsets through the scratch buffer, leaving the file
// position unmoved, and sends each piece through TLS.
void TTCPBlockSocket::SendFileByCopy(int fileFd, size_t count, size_t start) {
  if (!fScratch) fScratch = std::make_unique_for_overwrite<char[]>(kRecvChunk);
  while (count > 0) {
    const ssize_t n =
        ::pread(fileFd, fScratch.get(), std::min(count, kRecvChunk), static_cast<off_t>(start));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file ending before count bytes is reported as kSockErrConnReset; a read failure as
      // 10000 plus its errno.
      fLastError = n == 0 ? kSockErrConnReset : 10000 + errno;
      return;
    }
    SendTls(std::string_view(fScratch.get(), static_cast<size_t>(n)));
    if (fLastError != 0) return;
    start += static_cast<size_t>(n);
    count -= static_cast<size_t>(n);
  }
}

}  // namespace velm
