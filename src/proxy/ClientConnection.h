// A browser connection as it passes between the listener and the workers: its socket, the bytes
// read from it that belong to the next request, when that request's head began, and the
// upstream connection kept for it. Whoever holds the record owns the sockets; a record that is
// dropped closes them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "proxy/HeadLines.h"

#include "platform/TCPBlockSocket.h"

namespace velm {

struct TClientConnection {
  TClientConnection() = default;
  explicit TClientConnection(int socket) : Socket(socket) {}
  ~TClientConnection() { Close(); }
  TClientConnection(TClientConnection&& other) noexcept { *this = std::move(other); }
  TClientConnection& operator=(TClientConnection&& other) noexcept {
    if (this != &other) {
      Close();
      Socket = std::exchange(other.Socket, kInvalidSocket);
      Received = std::move(other.Received);
      HeadStartMs = other.HeadStartMs;
      IdleSinceMs = other.IdleSinceMs;
      Upstream = std::exchange(other.Upstream, kInvalidSocket);
      UpstreamHost = std::move(other.UpstreamHost);
      UpstreamPort = std::move(other.UpstreamPort);
      UpstreamAnswers = other.UpstreamAnswers;
      Scanned = std::move(other.Scanned);
      other.Scanned.reset();
    }
    return *this;
  }
  TClientConnection(const TClientConnection&) = delete;
  TClientConnection& operator=(const TClientConnection&) = delete;

  void Close() {
    if (Socket != kInvalidSocket) ::close(Socket);
    if (Upstream != kInvalidSocket) ::close(Upstream);
    Socket = Upstream = kInvalidSocket;
  }

  int Socket = kInvalidSocket;
  // Read from the browser and not served yet: the start of the next request (and what follows).
  std::string Received;
  // Steady milliseconds (SteadyNowMs) of the next head's first byte, 0 while none has come; and
  // since when the connection has been waiting.
  int64_t HeadStartMs = 0;
  int64_t IdleSinceMs = 0;
  // The upstream connection kept for the next request, with the host and port it was opened for
  // and the answers it has carried.
  int Upstream = kInvalidSocket;
  std::string UpstreamHost, UpstreamPort;
  int UpstreamAnswers = 0;
  // The listener's scan of Received, once it found the head whole: the worker takes the head
  // from it without scanning the bytes again.
  std::optional<THeadScanner> Scanned;
};

}  // namespace velm
