// HTTP GET of one resource from the site into a memory stream, a string or a file. One loader
// keeps one HTTP client (and so one kept-alive connection) for its whole life; it asks for and
// undoes gzip/deflate content encoding itself. A loader serves one request at a time and takes no
// lock: callers sharing one across threads serialise their calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/NetTrouble.h"
#include "platform/MemoryStream.h"

namespace velm {

// A request ends when no byte has moved for this long.
inline constexpr int kDataLoaderTimeoutMs = 90000;
// The most raw body bytes a request keeps (before any decoding): a build page, a file list or a
// one-file query is far smaller; a body that goes on is refused there and the request fails like
// any failed download, instead of growing in memory until the system kills the program.
inline constexpr int64_t kMaxRawBodySize = int64_t{64} << 20;
// The same for a file fetched to disk (GetToFile): the largest files (the client's executable
// and the Flash emulator) are tens of MiB, and a file is held whole in memory until written.
inline constexpr int64_t kMaxRawFileSize = int64_t{256} << 20;
// The User-Agent line of every request.
inline constexpr const char* kDataLoaderUserAgent = "Mozilla/4.0 (compatible; VelmC2)";

class TDataLoader {
 public:
  // Copies the connection settings; a change made later (in the connection dialog) is taken up
  // at the next request, so a corrected proxy password reaches the updater without a restart.
  explicit TDataLoader(int timeoutMs = kDataLoaderTimeoutMs);
  ~TDataLoader();
  TDataLoader(const TDataLoader&) = delete;
  TDataLoader& operator=(const TDataLoader&) = delete;

  // GET of url (percent-encoded here; pass it unencoded). True for any answer below 400, with
  // body a new stream at position 0 holding the decoded body; false leaves body as it was. A
  // gzip/deflate body that does not decode raises EDecompressionError. A raw body of more than
  // rawLimit bytes fails the request (and is logged).
  bool Get(const std::string& url, std::unique_ptr<TMemoryStream>& body, bool acceptCompressed,
           int64_t rawLimit = kMaxRawBodySize);
  // The decoded body byte for byte; s is left unchanged on failure.
  bool GetString(const std::string& url, std::string& s, bool acceptCompressed);
  // The decoded body written to fileName (folders created, under the file lock). Every failure,
  // decoding and writing included, gives false.
  bool GetToFile(const std::string& url, const std::string& fileName, bool acceptCompressed);

  // Length of the last body Get delivered, after decoding.
  int32_t Size = 0;

  // The last answer: status code (0 when none came) and raw header lines.
  int ResultCode() const;
  const std::vector<std::string>& ResponseHeaders() const;
  // Why the last Get failed; Kind None after a success. A request held back because the
  // upstream proxy refused its login before is a LoginRefused (or LoginRequired) that was not
  // sent.
  const TNetTrouble& LastTrouble() const { return fTrouble; }

  struct THttpClient;

 private:
  void TakeSettings();

  std::unique_ptr<THttpClient> HTTP;
  TNetTrouble fTrouble;
};

// The content encoding named by raw response header lines, in upper case: the text after the
// first blank of the first line that begins with "CONTENT-ENCODING" (letter case ignored),
// trimmed; the whole line when it has no blank; empty when no line names one.
std::string FindContentEncoding(const std::vector<std::string>& headerLines);

}  // namespace velm
