// Every limit the proxy sets on what a peer sends it and on its own work, in one place, each
// with the reason for its value. tests/proxy/test_ProxyLimits.cpp holds one case per limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm {

// Connections served at the same time. The browser engine keeps up to 32 connections to its
// proxy open (idle ones for minutes) plus one tunnel per secure page, so eight workers left pages
// waiting for idle kept-alive connections to time out.
inline constexpr int kProxyWorkerCount = 64;
// Every socket wait of a proxy connection, in milliseconds.
inline constexpr int kProxySocketTimeoutMs = 120000;
// The listener's readiness wait, after which it looks for a stop request.
inline constexpr int kListenerWaitMs = 1000;
// How long a stopping proxy waits for its idle workers to end, in rounds of 10 ms; a busy worker
// ends after its current request, without anybody waiting for it.
inline constexpr int kWorkerStopRounds = 100;

// The longest line of a request or answer head, or of a chunk's size line: no header a browser
// or a site sends needs more, and one endless line must not fill the memory. A longer line ends
// the connection.
inline constexpr std::size_t kProxyMaxLineLength = 16384;
// Header lines of one head (request, answer, interim answer, trailer), first line and blank line
// not counted. Browsers send about 20; more ends the connection.
inline constexpr std::size_t kProxyMaxHeaderLines = 256;
// Reads of a request line that the browser reset before a byte came (an engine trying a kept-
// alive connection that had just been closed); then the connection is given up.
inline constexpr int kRequestReadAttempts = 10;

// Bytes moved per step when a body is relayed: big enough for few system calls, small enough
// that a slow browser holds little in this process.
inline constexpr int64_t kRelayPieceSize = 65536;
// Relayed bodies from this size on go socket to socket through a pipe (splice), never entering
// the process; smaller ones cost less as a plain copy.
inline constexpr int64_t kSpliceFrom = 64 * 1024;
// Local answers from this size on go from the page cache to the socket (sendfile); smaller ones
// are read into memory under the file lock.
inline constexpr std::size_t kSendFileFrom = 64 * 1024;
// Hexadecimal digits of a chunk size: fifteen hold any size below 2^60. A longer size line is a
// broken body and ends the relay as an error; it is never taken for the last chunk.
inline constexpr std::size_t kMaxChunkSizeDigits = 15;

}  // namespace velm
