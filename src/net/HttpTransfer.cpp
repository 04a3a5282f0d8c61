#include "net/HttpTransfer.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "net/DataLoader.h"
#include "tls/TlsContexts.h"

namespace velm {

void InitializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

THttpTransfer::THttpTransfer() {
  InitializeCurl();
  fCurl = curl_easy_init();
}

THttpTransfer::~THttpTransfer() {
  if (fCurl) curl_easy_cleanup(fCurl);
  curl_slist_free_all(fRequestHeaders);
}

size_t THttpTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<THttpTransfer*>(self);
  const size_t n = size * count;
  // Taking less than offered makes libcurl end the transfer as failed.
  if (transfer->fBodyBytes + static_cast<int64_t>(n) > transfer->fMaxBody) {
    transfer->BodyTooLarge = true;
    return 0;
  }
  if (transfer->fSink) {
    if (!transfer->fSink->Take(*transfer, std::string_view(data, n))) {
      transfer->SinkRefused = true;
      return 0;
    }
  } else {
    TBodyBudget* budget = transfer->fBudget;
    if (budget && budget->Held + static_cast<int64_t>(n) > budget->Limit) {
      transfer->BodyTooLarge = transfer->OverBudget = true;
      return 0;
    }
    transfer->Document.Write(data, n);
    if (budget) {
      budget->Held += static_cast<int64_t>(n);
      transfer->fBudgetTaken += static_cast<int64_t>(n);
    }
  }
  transfer->fBodyBytes += static_cast<int64_t>(n);
  if (transfer->fReceived) *transfer->fReceived += n;
  return n;
}

size_t THttpTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<THttpTransfer*>(self);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new status line starts the header block of another answer (an interim one was before).
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->Headers.clear();
    size_t space = line.find(' ');
    const int code = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    transfer->StatusSoFar = code;
    // The proxy's verdict on the login is known now; requests waiting for it need not wait for
    // the body too.
    if (transfer->ViaProxy) {
      // A 407 may be the challenge libcurl answers next; the verdict on it waits for the end.
      if (code != 100 && code != 407) transfer->Login.Answered(code);
    }
  } else if (!line.empty()) {
    transfer->Headers.push_back(line);
  }
  return size * count;
}

// The stop request and the inactivity limit: any byte moving either way restarts the clock.
int THttpTransfer::OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<THttpTransfer*>(self);
  if (transfer->fAbort && *transfer->fAbort) {
    transfer->Aborted = true;
    return 1;
  }
  TClock::time_point now = TClock::now();
  if (down != transfer->fLastDown || up != transfer->fLastUp) {
    transfer->fLastDown = down;
    transfer->fLastUp = up;
    transfer->fLastActivity = now;
    return 0;
  }
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->fLastActivity);
  return idle.count() > transfer->fIdleMs ? 1 : 0;
}

void THttpTransfer::Clear() {
  curl_slist_free_all(fRequestHeaders);
  fRequestHeaders = nullptr;
  Headers.clear();
  Document.Clear();
  ResultCode = 0;
  StatusSoFar = 0;
  LastCode = CURLE_OK;
  ErrorText.clear();
  fErrorBuffer[0] = '\0';
  Aborted = false;
  BodyTooLarge = false;
  OverBudget = false;
  SinkRefused = false;
  fBodyBytes = 0;
  fSink = nullptr;
  ReturnBudget();
}

void THttpTransfer::ReturnBudget() {
  if (fBudget) fBudget->Held -= fBudgetTaken;
  fBudgetTaken = 0;
}

void THttpTransfer::AddHeader(const std::string& line) {
  curl_slist* grown = curl_slist_append(fRequestHeaders, line.c_str());
  if (!grown) throw std::bad_alloc();
  fRequestHeaders = grown;
}

bool THttpTransfer::Prepare(const std::string& url, bool acceptCompressed, const TProxyRoute& route,
                            const TTransferLimits& limits, const bool* abort, uint64_t* received,
                            TBodyBudget* budget, IBodySink* sink) {
  Clear();
  if (!fCurl) return false;
  try {
    if (acceptCompressed) AddHeader("Accept-Encoding: gzip, deflate");
    AddHeader("Connection: keep-alive");
  } catch (const std::bad_alloc&) {
    return false;
  }
  fIdleMs = limits.IdleMs;
  fMaxBody = limits.MaxBodyBytes;
  fAbort = abort;
  fReceived = received;
  fBudget = budget;
  fSink = sink;
  fLastDown = fLastUp = 0;
  fLastActivity = TClock::now();
  SetOptions(url, route, limits);
  return true;
}

void THttpTransfer::SetOptions(const std::string& url, const TProxyRoute& route,
                               const TTransferLimits& limits) {
  curl_easy_reset(fCurl);  // the connections stay in the loader's cache
  curl_easy_setopt(fCurl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(fCurl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(fCurl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(fCurl, CURLOPT_HTTPGET, 1L);
  // HTTP/1.1: some servers compress only for it (nginx's gzip_http_version).
  curl_easy_setopt(fCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(fCurl, CURLOPT_USERAGENT, kDataLoaderUserAgent);
  curl_easy_setopt(fCurl, CURLOPT_HTTPHEADER, fRequestHeaders);
  curl_easy_setopt(fCurl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(fCurl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(fCurl, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(fCurl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https site is verified, always: its certificate chain against the system's store and
  // its name against the host.
  curl_easy_setopt(fCurl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(fCurl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string testTrust = SiteTrustFileForTests();
  if (!testTrust.empty()) {
    curl_easy_setopt(fCurl, CURLOPT_CAINFO, testTrust.c_str());
    curl_easy_setopt(fCurl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(fCurl, CURLOPT_ERRORBUFFER, fErrorBuffer);
  // An empty proxy text makes libcurl ignore http_proxy and its kin.
  curl_easy_setopt(fCurl, CURLOPT_PROXY, route.Proxy.c_str());
  if (!route.Proxy.empty()) {
    curl_easy_setopt(fCurl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (!route.User.empty()) {
      // More than one scheme: libcurl asks the proxy first and answers its challenge, Digest
      // before Basic, so the password goes in Basic only to a proxy that asked for Basic.
      curl_easy_setopt(fCurl, CURLOPT_PROXYAUTH,
                       static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
      curl_easy_setopt(fCurl, CURLOPT_PROXYUSERNAME, route.User.c_str());
      curl_easy_setopt(fCurl, CURLOPT_PROXYPASSWORD, route.Password.c_str());
    }
  }
  curl_easy_setopt(fCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.ConnectMs));
  curl_easy_setopt(fCurl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(fCurl, CURLOPT_XFERINFOFUNCTION, &THttpTransfer::OnProgress);
  curl_easy_setopt(fCurl, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(fCurl, CURLOPT_WRITEFUNCTION, &THttpTransfer::OnBody);
  curl_easy_setopt(fCurl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(fCurl, CURLOPT_HEADERFUNCTION, &THttpTransfer::OnHeader);
  curl_easy_setopt(fCurl, CURLOPT_HEADERDATA, this);
}

void THttpTransfer::Ended(CURLcode code) {
  LastCode = code;
  ErrorText = code == CURLE_OK ? std::string() : std::string(fErrorBuffer);
  long status = 0;
  if (fCurl) curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &status);
  ResultCode = static_cast<int>(status);
  Document.SetPosition(0);
}

}  // namespace velm
