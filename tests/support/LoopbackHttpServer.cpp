#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velm::test {
namespace {

// Upper bound on head bytes buffered without finding a blank line; past it Serve drops the
// connection without recording a request.
constexpr size_t kMaxHead = 1 << 20;

// ASCII-only lowering, independent of the locale, used for header names and the Connection value.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips spaces and tabs only, at both ends; a string of nothing but blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send or any error other than EINTR ends the attempt with false.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// count bytes of the pattern 'a' + offset % 23.
bool SendPattern(int fd, int64_t count) {
  constexpr size_t kPeriod = 23;
  // The extra 23 bytes let a chunk of up to 65536 bytes start at any phase 0..22 and still fit
  // inside piece.
  std::string piece(65536 + kPeriod, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % kPeriod);
  for (int64_t offset = 0; offset < count;) {
    // The start phase keeps the pattern continuous across chunks: after the first chunk the offset
    // is 65536, and 65536 % 23 = 9, so the next chunk begins at piece[9], which is 'j'. A count of
    // zero or less sends nothing.
    const size_t start = static_cast<size_t>(offset % static_cast<int64_t>(kPeriod));
    const size_t n = static_cast<size_t>(std::min<int64_t>(count - offset, 65536));
    if (!SendAll(fd, piece.substr(start, n))) return false;
    offset += static_cast<int64_t>(n);
  }
  return true;
}

// Splits the head into request line and header lines (CR LF or LF line ends).
void ParseHead(TRecordedRequest& r) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < r.Head.size()) {
    size_t nl = r.Head.find('\n', pos);
    if (nl == std::string::npos) nl = r.Head.size();
    std::string line = r.Head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines are dropped, which removes the blank line that ends the head.
    if (!line.empty()) lines.push_back(line);
    pos = nl + 1;
  }
  if (lines.empty()) return;
  const std::string& first = lines.front();
  size_t a = first.find(' ');
  // Splits the request line at its first two spaces: for "GET /x HTTP/1.1", a = 3 and b = 6, so
  // Target = substr(4, 2) = "/x". With only one space, Target runs to the end and Version stays
  // empty.
  size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
  r.Method = first.substr(0, a);
  if (a != std::string::npos)
    r.Target = first.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  if (b != std::string::npos) r.Version = first.substr(b + 1);
  r.HeaderLines.assign(lines.begin() + 1, lines.end());
}

}  // namespace

// The first line whose name matches wins. The name is trimmed and lowered before comparing, and
// lines without a colon are skipped.
std::string TRecordedRequest::Header(const std::string& name) const {
  std::string want = Lower(name);
  for (const std::string& line : HeaderLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == want)
      return Trim(line.substr(colon + 1));
  }
  return {};
}

// Tells a header that is present with an empty value apart from one that is absent, which Header
// alone cannot.
bool TRecordedRequest::HasHeader(const std::string& name) const {
  std::string want = Lower(name);
  for (const std::string& line : HeaderLines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == want) return true;
  }
  return false;
}

std::string HttpAnswer(const std::string& status, const std::string& body,
                       const std::vector<std::string>& headerLines) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& line : headerLines) out += line + "\r\n";
  // Content-Length is always added, computed from body, after the caller's header lines.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

TLoopbackHttpServer::TLoopbackHttpServer() {
  // The wake pipe exists before any thread can poll on it.
  if (pipe(fWake) != 0) throw std::runtime_error("pipe failed");
  fListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListen < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back the chosen one.
  addr.sin_port = 0;
  if (bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fListen, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len);
  fPort = ntohs(addr.sin_port);
  // The accept thread starts last, once fListen and fPort are set.
  fAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLoopbackHttpServer::~TLoopbackHttpServer() {
  Stop();
  close(fWake[0]);
  close(fWake[1]);
}

void TLoopbackHttpServer::Stop() {
  // exchange makes every call after the first return at once, including the one made by the
  // destructor.
  if (fStopping.exchange(true)) return;
  // The byte is never read: the pipe stays readable and wakes every poll for good.
  char b = 1;
  if (write(fWake[1], &b, 1) != 1) {
  }
  // The accept thread is joined first, so no new serve thread can be added while the list is
  // taken.
  if (fAcceptThread.joinable()) fAcceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    // The threads are moved out under the lock but joined outside it, because a serve thread takes
    // fMutex to record a request and would block forever on a held lock.
    threads.swap(fServeThreads);
  }
  for (std::thread& t : threads) t.join();
  // Closed only after every thread has ended, so no poll or accept can still be using the
  // descriptor.
  close(fListen);
  fListen = -1;
}

std::string TLoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(fPort) + path;
}

void TLoopbackHttpServer::SetAnswer(const std::string& target, TScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(fMutex);
  // A later answer for the same target replaces the earlier one. Targets match the request target
  // exactly, query string included.
  fAnswers[target] = std::move(answer);
}

void TLoopbackHttpServer::SetAnswer(const std::string& target, const std::string& bytes) {
  TScriptedAnswer answer;
  answer.Bytes = bytes;
  SetAnswer(target, std::move(answer));
}

void TLoopbackHttpServer::SetHandler(THandler handler) {
  std::lock_guard<std::mutex> lock(fMutex);
  fHandler = std::move(handler);
}

void TLoopbackHttpServer::SetForwarding(bool on) {
  fForwarding = on;
}

std::vector<TRecordedRequest> TLoopbackHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(fMutex);
  // Returns a copy taken under the lock, so it does not change as later requests are recorded.
  return fRequests;
}

size_t TLoopbackHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fRequests.size();
}

bool TLoopbackHttpServer::WaitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(fMutex);
  // The predicate copes with spurious wakeups and returns true at once if n requests are already
  // recorded.
  return fRecorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return fRequests.size() >= n; });
}

// True only when fd is readable and the wake pipe is not. Once Stop has written its byte, every
// call returns false at once, even if fd has data. A timeout also gives false, and EINTR is
// retried.
bool TLoopbackHttpServer::WaitReadable(int fd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {fWake[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

void TLoopbackHttpServer::AcceptLoop() {
  while (!fStopping) {
    if (!WaitReadable(fListen, -1)) break;
    int fd = accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connection numbers start at 1 and follow accept order.
    int number = ++fConnections;
    std::lock_guard<std::mutex> lock(fMutex);
    fServeThreads.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

TScriptedAnswer TLoopbackHttpServer::AnswerFor(const TRecordedRequest& request) {
  // Order of choice: forwarding for absolute targets, then a scripted answer, then the handler,
  // then a 404.
  if (fForwarding && request.Target.rfind("http://", 0) == 0) return Forward(request);
  THandler handler;
  {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fAnswers.find(request.Target);
    if (it != fAnswers.end()) return it->second;
    // The handler is copied under the lock and called outside it, so the handler may itself call
    // SetAnswer or Requests without deadlocking on fMutex.
    handler = fHandler;
  }
  if (handler) return handler(request);
  TScriptedAnswer notFound;
  notFound.Bytes = HttpAnswer("404 Not Found", "not found");
  return notFound;
}

void TLoopbackHttpServer::Serve(int fd, int number) {
  // Bytes received past one request stay in buffer and become the start of the next one on the
  // same connection.
  std::string buffer;
  char chunk[16384];
  auto readMore = [&]() -> bool {
    if (!WaitReadable(fd, -1)) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t headEnd = std::string::npos, sepLen = 0;
    while (headEnd == std::string::npos) {
      size_t crlf = buffer.find("\r\n\r\n"), lf = buffer.find("\n\n");
      // Whichever terminator comes first decides where the head ends, so clients that send bare LF
      // line ends are served as well.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        headEnd = crlf, sepLen = 4;
      } else if (lf != std::string::npos) {
        headEnd = lf, sepLen = 2;
      } else if (buffer.size() > kMaxHead || !readMore()) {
        close(fd);
        return;
      }
    }
    TRecordedRequest request;
    request.Connection = number;
    request.Head = buffer.substr(0, headEnd + sepLen);
    buffer.erase(0, headEnd + sepLen);
    ParseHead(request);
    size_t bodyLength = 0;
    std::string cl = request.Header("Content-Length");
    // A missing or unparseable Content-Length gives a body length of 0.
    if (!cl.empty()) bodyLength = std::strtoul(cl.c_str(), nullptr, 10);
    // If the peer closes before the whole body arrives, the request is still recorded with the
    // bytes that came.
    while (buffer.size() < bodyLength)
      if (!readMore()) break;
    request.Body = buffer.substr(0, std::min(bodyLength, buffer.size()));
    buffer.erase(0, request.Body.size());
    request.Raw = request.Head + request.Body;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fRequests.push_back(request);
    }
    // The request is recorded before the answer is chosen, so WaitForRequests also sees requests
    // that get Stall or DelayMs answers.
    fRecorded.notify_all();

    TScriptedAnswer answer = AnswerFor(request);
    if (answer.Stall) {
      // Drains and discards input until the peer closes or Stop signals the wake pipe.
      while (WaitReadable(fd, -1) && recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      close(fd);
      return;
    }
    if (answer.DelayMs > 0 && !fStopping) {
      pollfd wake{fWake[0], POLLIN, 0};
      // Waiting on the wake pipe lets Stop cut a delay short.
      poll(&wake, 1, answer.DelayMs);
    }
    // HTTP/1.0 closes unless the client asked to keep the connection; "close" always closes.
    std::string connection = Lower(request.Header("Connection"));
    // For example, "HTTP/1.0" with no Connection header gives an empty value, so keep is false.
    bool keep = request.Version == "HTTP/1.0" ? connection == "keep-alive" : connection != "close";
    // Evaluation stops at the first true condition, so the pattern is sent only after Bytes went
    // out in full.
    if (!SendAll(fd, answer.Bytes) || !SendPattern(fd, answer.PatternBytes) || answer.CloseAfter ||
        !keep) {
      // The write side is shut down before close so the peer sees the end of the data.
      shutdown(fd, SHUT_WR);
      close(fd);
      return;
    }
  }
}

TScriptedAnswer TLoopbackHttpServer::Forward(const TRecordedRequest& request) {
  TScriptedAnswer answer;
  answer.CloseAfter = true;
  std::string rest = request.Target.substr(7);
  size_t slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostPort, port = "80";
  if (size_t colon = hostPort.rfind(':'); colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int fd = -1;
  // Only the first IPv4 address returned is tried.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 && found) {
    fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
  }
  if (fd < 0) {
    // A name that cannot be resolved or an origin that refuses the connection gives a 502.
    answer.Bytes = HttpAnswer("502 Bad Gateway", "no origin");
    return answer;
  }
  // Rewritten as HTTP/1.0 with "Connection: close", so the origin marks the end of its answer by
  // closing, and the loop below reads until then.
  std::string out = request.Method + " " + path + " HTTP/1.0\r\n";
  for (const std::string& line : request.HeaderLines) {
    // A line without a colon gives npos, so the whole line is taken as the name.
    std::string name = Lower(Trim(line.substr(0, line.find(':'))));
    if (name.rfind("proxy-", 0) == 0 || name == "connection") continue;
    out += line + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + request.Body;
  if (SendAll(fd, out)) {
    char chunk[16384];
    // Reading ends at end of stream, after 10 seconds of silence, or when Stop signals.
    while (WaitReadable(fd, 10000)) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.Bytes.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace velm::test
