// HTTP GET of resources from the site into a memory stream, a string or a file. A loader keeps
// its kept-alive connections for its whole life; it asks for and undoes gzip/deflate content
// encoding itself. One request at a time goes through Get; the updater's file downloads go
// through Start and Work, several at once over up to Connections() connections. A loader is
// driven by one thread at a time and takes no lock: callers sharing one serialise their calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/NetTrouble.h"
#include "platform/MemoryStream.h"

namespace velm {

// A request fails when nothing has moved for this long (a silent site or proxy costs seconds,
// not minutes).
inline constexpr int kDataLoaderTimeoutMs = 30000;
// A connection that does not stand within this long fails the request.
inline constexpr int kDataLoaderConnectTimeoutMs = 15000;
// The most connections one loader keeps and uses at once.
inline constexpr int kDataLoaderMaxConnections = 16;
// A running request looks at its stop check at least this often.
inline constexpr int kDataLoaderStopCheckMs = 100;
// The inactivity limit of the loaders made from now on; tests shorten it.
extern std::atomic<int> LoaderTimeoutMs;
// The most raw body bytes a request keeps (before any decoding): a build page, a file list or a
// one-file query is far smaller; a body that goes on is refused there and the request fails like
// any failed download, instead of growing in memory until the system kills the program.
inline constexpr int64_t kMaxRawBodySize = int64_t{64} << 20;
// The same for a file fetched to disk (GetToFile): the largest files (the client's executable
// and the Flash emulator) are tens of MiB, and a file is held whole in memory until written.
inline constexpr int64_t kMaxRawFileSize = int64_t{256} << 20;
// The most raw body bytes one loader's requests hold together: files fetched side by side may not
// add up to more than one largest file (a site sending endless files on every connection would
// otherwise hold connections times kMaxRawFileSize). A request that would pass it fails.
inline constexpr int64_t kMaxRawBytesAtOnce = kMaxRawFileSize;
// The User-Agent line of every request.
inline constexpr const char* kDataLoaderUserAgent = "Mozilla/4.0 (compatible; VelmC2)";

// One finished request of Start and Work.
struct TLoadResult {
  size_t Tag = 0;
  bool Ok = false;                      // an answer below 400 whose body decoded
  std::unique_ptr<TMemoryStream> Body;  // when Ok: the decoded body at position 0
  TNetTrouble Trouble;                  // why it failed; Kind None when stopped or not decoded
  std::exception_ptr Error;             // a body that did not decode (EDecompressionError)
};

class TDataLoader {
 public:
  // Copies the connection settings; a change made later (in the connection dialog) is taken up
  // at the next request, so a corrected proxy password reaches the updater without a restart.
  // timeoutMs: the inactivity limit (and, below kDataLoaderConnectTimeoutMs, the connect one).
  explicit TDataLoader(int timeoutMs = LoaderTimeoutMs);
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
  bool GetString(const std::string& url, std::string& s, bool acceptCompressed,
                 int64_t rawLimit = kMaxRawBodySize);
  // The decoded body written to fileName (folders created, under the file lock). Every failure,
  // decoding and writing included, gives false.
  bool GetToFile(const std::string& url, const std::string& fileName, bool acceptCompressed);

  // Asked on the driving thread at least every kDataLoaderStopCheckMs while requests run; true
  // ends every request under way at once (each fails with Kind None, and nothing is logged).
  void SetStopCheck(std::function<bool()> check);

  // Several requests at once. Connections: 1 to kDataLoaderMaxConnections, set while nothing
  // runs; one request per connection, each connection's handle reused, the kept-alive
  // connections shared with Get.
  void SetConnections(int connections);
  int Connections() const;
  // Begins a GET on a free connection (behind the upstream proxy's login gate, like Get); false
  // when every connection is busy. Not to be mixed with Get while requests run. A raw body of
  // more than rawLimit bytes fails the request (and is logged).
  bool Start(size_t tag, const std::string& url, bool acceptCompressed,
             int64_t rawLimit = kMaxRawBodySize);
  // Moves the started requests on, waiting at most waitMs for one to end; the ended ones are
  // appended to done.
  void Work(int waitMs, std::vector<TLoadResult>& done);
  // Requests started and not yet handed out by Work.
  size_t Busy() const;
  // Ends every request under way; their results are dropped.
  void AbortAll();
  // Body bytes received since the loader was made, before decoding, finished or not.
  uint64_t BytesReceived() const;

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
  TLoadResult Finish(size_t slot);

  std::unique_ptr<THttpClient> HTTP;
  TNetTrouble fTrouble;
};

// The content encoding named by raw response header lines, in upper case: the text after the
// first blank of the first line that begins with "CONTENT-ENCODING" (letter case ignored),
// trimmed; the whole line when it has no blank; empty when no line names one.
std::string FindContentEncoding(const std::vector<std::string>& headerLines);

}  // namespace velm
