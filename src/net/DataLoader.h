// HTTP GET of resources from the site into a memory stream or a string (pages, lists, one-file
// answers), or to a file written as the body comes (the updater's downloads). A loader keeps
// its kept-alive connections for its whole life; it asks for and undoes gzip/deflate content
// encoding itself. One request at a time goes through Get; the updater's file downloads go
// through StartToFile and Work, several at once over up to Connections() connections. A loader is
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
#include "platform/AtomicFile.h"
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
// The most raw body bytes a request keeps in memory (before any decoding): a build page, a file
// list or a one-file query is far smaller; a body that goes on is refused there and the request
// fails like any failed download, instead of growing in memory until the system kills the
// program.
inline constexpr int64_t kMaxRawBodySize = int64_t{64} << 20;
// The most bytes of one file fetched to disk (StartToFile, GetToFile), raw as they come and again
// decoded as they are written: the largest files (the client's executable, the Flash emulator,
// the largest pictures) are tens of MiB. A file's body is never held in memory, only the piece
// in hand, so this bounds the disk a site can fill per file, not the memory.
inline constexpr int64_t kMaxFileSize = int64_t{256} << 20;
// The most raw body bytes one loader's requests hold in memory together. Files go to disk as they
// come, so only pages, lists and one-file answers are held, and the loader asks for one of them
// at a time: together they may hold no more than one of them may.
inline constexpr int64_t kMaxHeldBodyBytes = kMaxRawBodySize;
// The User-Agent line of every request.
inline constexpr const char* kDataLoaderUserAgent = "Mozilla/4.0 (compatible; VelmC2)";

// One finished request of Start and Work.
struct TLoadResult {
  size_t Tag = 0;
  bool Ok = false;                      // an answer below 400 whose body decoded
  std::unique_ptr<TMemoryStream> Body;  // when Ok: the decoded body at position 0
  // When Ok, for StartToFile: the decoded body, whole in its temporary file beside the target,
  // not yet in place. The caller checks it, gives it its date and commits it; dropping it
  // leaves nothing behind.
  std::unique_ptr<TAtomicFile> File;
  TNetTrouble Trouble;       // why it failed; Kind None when stopped or not decoded
  std::exception_ptr Error;  // a body that did not decode (EDecompressionError)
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
  // The decoded body written to fileName as it comes (through a TAtomicFile: folders created, in
  // place only once whole). Every failure, decoding, writing and a body past kMaxFileSize
  // included, gives false and leaves nothing.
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
  // The same for a file: the body is decoded (gzip, deflate) and written to a temporary file
  // beside fileName as it comes, never held whole; the result's File holds it. More than limit
  // bytes, raw or decoded, fail the request (and are logged), and so does a failed write.
  bool StartToFile(size_t tag, const std::string& url, const std::string& fileName,
                   bool acceptCompressed, int64_t limit = kMaxFileSize);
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
  // Runs the request started with tag until it ends.
  TLoadResult WaitFor(size_t tag);
  // One request on its own (Get, GetToFile): start begins it in a free slot under the given
  // tag; mine receives its end and the trouble is remembered. False when it could not start.
  bool RunAlone(const std::function<bool(size_t tag)>& start, TLoadResult& mine);

  std::unique_ptr<THttpClient> HTTP;
  TNetTrouble fTrouble;
};

// The content encoding named by raw response header lines, in upper case: the text after the
// first blank of the first line that begins with "CONTENT-ENCODING" (letter case ignored),
// trimmed; the whole line when it has no blank; empty when no line names one.
std::string FindContentEncoding(const std::vector<std::string>& headerLines);

}  // namespace velm
