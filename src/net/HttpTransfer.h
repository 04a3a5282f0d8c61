// One libcurl easy handle of a loader. It carries one GET at a time and is kept for the next, so
// the kept-alive connections of its loader's connection cache serve again. libcurl only moves
// bytes here: it never decodes a body, never follows a redirect and never takes a proxy from the
// environment.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/UpstreamLogin.h"
#include "platform/MemoryStream.h"

namespace velm {

// The way to the site: straight, or through the upstream proxy with its Basic login.
struct TProxyRoute {
  std::string Proxy;  // "http://host:port"; empty for a direct connection
  std::string User;   // no login when empty
  std::string Password;
};

// How long a transfer may take its time.
struct TTransferLimits {
  int IdleMs = 0;     // nothing moving either way for this long fails the transfer
  int ConnectMs = 0;  // the connection must stand within this long
  // The most raw body bytes kept (before any decoding); a body that goes on fails the transfer
  // there, with BodyTooLarge set, instead of growing in memory until the system kills the program.
  int64_t MaxBodyBytes = INT64_MAX;
};

// The raw body bytes that all transfers of one loader hold at once, against one ceiling: several
// downloads side by side must not add up to more than one large one may hold.
struct TBodyBudget {
  int64_t Held = 0;
  int64_t Limit = INT64_MAX;
};

class THttpTransfer;

// Where a transfer's body goes when it is not kept in memory (a download to disk): each piece as
// it comes, with the transfer whose status and header lines came before it.
class IBodySink {
 public:
  virtual ~IBodySink() = default;
  // False ends the transfer as failed there (SinkRefused): a write that failed, a body that
  // does not decode or passes its limit.
  virtual bool Take(const THttpTransfer& transfer, std::string_view piece) = 0;
};

// libcurl's process-wide start, once, before the first handle.
void InitializeCurl();

class THttpTransfer {
 public:
  THttpTransfer();
  ~THttpTransfer();
  THttpTransfer(const THttpTransfer&) = delete;
  THttpTransfer& operator=(const THttpTransfer&) = delete;

  CURL* Handle() const { return fCurl; }

  // Forgets the last answer.
  void Clear();
  // Sets the handle up for a GET of url (already percent-encoded). While it runs, a true
  // *abort ends it at libcurl's next progress call and every body byte is added to *received.
  // The body goes to sink when one is given (nothing of it is kept here); otherwise into
  // Document, its bytes counted against *budget (when given) until ReturnBudget.
  // False when the handle could not be made or set up.
  bool Prepare(const std::string& url, bool acceptCompressed, const TProxyRoute& route,
               const TTransferLimits& limits, const bool* abort, uint64_t* received,
               TBodyBudget* budget = nullptr, IBodySink* sink = nullptr);
  // The body's bytes no longer count against the budget (it was handed on or dropped).
  void ReturnBudget();
  // Takes libcurl's result once the transfer has ended.
  void Ended(CURLcode code);

  // The proxy's verdict on the login is passed on as soon as the status line comes.
  TUpstreamLoginTicket Login;
  bool ViaProxy = false;

  CURLcode LastCode = CURLE_OK;
  // libcurl's own words on a failure (a certificate that did not verify, say); "" when none.
  std::string ErrorText;
  int ResultCode = 0;
  // The status of the answer whose head came last (an interim or a login challenge included),
  // known before its body; 0 before any.
  int StatusSoFar = 0;
  std::vector<std::string> Headers;  // the answer's header lines, without the status line
  TMemoryStream Document;
  bool Aborted = false;       // ended by *abort
  bool BodyTooLarge = false;  // ended at the body limit, or at the budget's (OverBudget)
  bool OverBudget = false;
  bool SinkRefused = false;  // ended because the sink took no more

 private:
  using TClock = std::chrono::steady_clock;

  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  void AddHeader(const std::string& line);
  void SetOptions(const std::string& url, const TProxyRoute& route, const TTransferLimits& limits);

  CURL* fCurl = nullptr;
  char fErrorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* fRequestHeaders = nullptr;
  int fIdleMs = 0;
  int64_t fMaxBody = INT64_MAX;
  const bool* fAbort = nullptr;
  uint64_t* fReceived = nullptr;
  TBodyBudget* fBudget = nullptr;
  IBodySink* fSink = nullptr;
  int64_t fBodyBytes = 0;    // raw body bytes of this transfer
  int64_t fBudgetTaken = 0;  // of fBudget->Held
  curl_off_t fLastDown = 0, fLastUp = 0;
  TClock::time_point fLastActivity;
};

}  // namespace velm
