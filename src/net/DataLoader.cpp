#include "net/DataLoader.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "common/Debug.h"
#include "net/HttpMulti.h"
#include "net/HttpTransfer.h"
#include "net/ProxyChallenge.h"
#include "net/Transport.h"
#include "net/URLCoding.h"
#include "net/UpstreamLogin.h"
#include "net/ZLib.h"
#include "platform/Encoding.h"
#include "platform/FileIO.h"

namespace velm {

std::atomic<int> LoaderTimeoutMs{kDataLoaderTimeoutMs};

std::string FindContentEncoding(const std::vector<std::string>& headerLines) {
  static constexpr std::string_view kName = "CONTENT-ENCODING";
  for (const std::string& line : headerLines) {
    std::string upper = UpperCase(line);
    if (upper.compare(0, kName.size(), kName) != 0) continue;
    size_t blank = upper.find(' ');
    if (blank == std::string::npos) return upper;
    size_t b = upper.find_first_not_of(" \t", blank);
    if (b == std::string::npos) return {};
    size_t e = upper.find_last_not_of(" \t");
    return upper.substr(b, e - b + 1);
  }
  return {};
}

namespace {

// The cause of a failed request from libcurl's result and the status that came, if any.
// libcurl's results that say TLS with the site failed: its certificate did not verify, or the
// handshake broke.
bool IsTlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

TNetTrouble Classify(CURLcode rc, int status, const TTransportSettings& settings, bool viaProxy,
                     const std::string& url, const std::string& errorText = {}) {
  TNetTrouble t;
  if (viaProxy) t.Proxy = settings.ProxyAddress + ":" + std::to_string(settings.ProxyPort);
  t.Site = SiteLabelOfUrl(url);
  t.Status = status;
  if (viaProxy && status == 407) {
    t.Kind = settings.UseProxyAuth ? TNetFailure::LoginRefused : TNetFailure::LoginRequired;
  } else if (status >= 400) {
    const bool gateway = status == 502 || status == 503 || status == 504;
    t.Kind = viaProxy && gateway ? TNetFailure::SiteUnreachableViaProxy : TNetFailure::SiteError;
  } else if (rc == CURLE_OK && status > 0) {
    t.Kind = TNetFailure::None;
  } else if (IsTlsFailure(rc)) {
    // Through a proxy too: the tunnel stood, the site's own TLS failed.
    t.Kind = TNetFailure::SiteNotTrusted;
    t.Cause = errorText.empty() ? curl_easy_strerror(rc) : errorText;
  } else if (rc == CURLE_COULDNT_RESOLVE_PROXY || (viaProxy && rc == CURLE_COULDNT_CONNECT)) {
    t.Kind = TNetFailure::ProxyUnreachable;
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT) {
    t.Kind = TNetFailure::SiteUnreachable;
  } else if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK ||
             rc == CURLE_GOT_NOTHING) {
    t.Kind = viaProxy ? TNetFailure::ProxySilent : TNetFailure::SiteSilent;
  } else {
    t.Kind = viaProxy ? TNetFailure::ProxyBroken : TNetFailure::SiteBroken;
  }
  return t;
}

bool UsesProxy(const TTransportSettings& s) {
  // A proxy without an address means a direct connection, as for the client object we replace.
  return s.UseProxy && !s.ProxyAddress.empty();
}

// The body of an answer without its gzip or deflate content encoding, at position 0; nullptr
// (and a log line) for one that would unpack beyond any real body. Any other body that does not
// decode raises EDecompressionError.
std::unique_ptr<TMemoryStream> Decode(THttpTransfer& t, const std::string& url) {
  const std::string encoding = FindContentEncoding(t.Headers);
  auto decoded = std::make_unique<TMemoryStream>();
  t.Document.SetPosition(0);
  try {
    if (encoding == "GZIP") {
      GZipDecompress(t.Document, *decoded);
    } else if (encoding == "DEFLATE") {
      DeflateDecompress(t.Document, *decoded);
    } else {
      std::swap(*decoded, t.Document);
    }
  } catch (const EDecompressionLimitError& e) {
    if (Debug) Debug->LogError(std::string("Body refused, ") + e.what() + " - " + url);
    return nullptr;
  }
  decoded->SetPosition(0);
  return decoded;
}

// A body written to its file as it comes, decoded on the way when the site encoded it; only the
// piece in hand and the decoder's window are held. The file is opened at the first byte of an
// answer below 400 (an error page is not the file) and stays a temporary file until its caller
// commits it.
class TFileSink : public IBodySink {
 public:
  TFileSink(std::string fileName, int64_t limit) : fFileName(std::move(fileName)), fLimit(limit) {}

  bool Take(const THttpTransfer& transfer, std::string_view piece) override {
    if (transfer.StatusSoFar >= 400) return true;
    // Nothing may leave through libcurl's callback.
    try {
      if (!fFile) Open(transfer.Headers);
      if (fInflater)
        fInflater->Feed(piece);
      else
        Put(piece);
      return true;
    } catch (...) {
      Failed(std::current_exception());
      return false;
    }
  }

  // The whole decoded file once the transfer went well (an empty body's file is made now);
  // nullptr when it cannot be had, the reason in Reason().
  std::unique_ptr<TAtomicFile> TakeFile(const std::vector<std::string>& headers) {
    try {
      if (!fFile) Open(headers);
      if (fInflater) fInflater->Finish();
      return std::move(fFile);
    } catch (...) {
      Failed(std::current_exception());
      return nullptr;
    }
  }

  // Why the sink took no more (a write, a decoding, the size limit), for the log line.
  std::string Reason() const {
    try {
      if (fFailure) std::rethrow_exception(fFailure);
    } catch (const TTooLarge&) {
      return "Body refused, decoded body larger than " + std::to_string(fLimit) + " bytes";
    } catch (const EDecompressionError& e) {
      return std::string("Body not decoded, ") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return "Body not written";
  }

 private:
  // Raised inside when the decoded file passes its limit.
  struct TTooLarge {};

  void Open(const std::vector<std::string>& headers) {
    fFile = std::make_unique<TAtomicFile>(fFileName);
    const std::string encoding = FindContentEncoding(headers);
    if (encoding == "GZIP" || encoding == "DEFLATE")
      fInflater = std::make_unique<TInflater>(
          encoding == "GZIP" ? TInflater::TFormat::GZip : TInflater::TFormat::Deflate,
          [this](std::string_view decoded) { Put(decoded); });
  }
  void Put(std::string_view decoded) {
    if (fFile->Size() + decoded.size() > static_cast<uint64_t>(fLimit)) throw TTooLarge{};
    fFile->Write(decoded);
  }
  void Failed(std::exception_ptr e) {
    fFile.reset();  // nothing of it stays
    fInflater.reset();
    fFailure = e;
  }

  std::string fFileName;
  int64_t fLimit;
  std::unique_ptr<TAtomicFile> fFile;
  std::unique_ptr<TInflater> fInflater;
  std::exception_ptr fFailure;
};

}  // namespace

// The loader's connections, the settings they were set up with and the stop check.
struct TDataLoader::THttpClient {
  THttpMulti Multi;
  THttpMulti::TWay Way;
  std::function<bool()> StopCheck;
  int LastGetSlot = 0;

  bool StopRequested() const { return StopCheck && StopCheck(); }

  // Takes the connection settings (again, when they changed since the last request).
  void TakeSettings(bool always) {
    const TTransportSettings settings = TransportSettings();
    if (!always && settings == Way.Settings) return;
    Way.Settings = settings;
    Way.Route = {};
    if (UsesProxy(settings)) {
      Way.Route.Proxy =
          "http://" + settings.ProxyAddress + ":" + std::to_string(settings.ProxyPort);
      if (settings.UseProxyAuth) {
        Way.Route.User = settings.ProxyUserName;
        Way.Route.Password = settings.ProxyPassword;
      }
    }
  }
};

TDataLoader::TDataLoader(int timeoutMs) : HTTP(std::make_unique<THttpClient>()) {
  HTTP->Way.Limits = {timeoutMs, std::min(timeoutMs, kDataLoaderConnectTimeoutMs)};
  HTTP->Way.GateWaitMs = timeoutMs;
  HTTP->Multi.Budget.Limit = kMaxHeldBodyBytes;
  HTTP->TakeSettings(true);
}

TDataLoader::~TDataLoader() = default;

int TDataLoader::ResultCode() const {
  return HTTP->Multi.Slot(HTTP->LastGetSlot).Transfer.ResultCode;
}

const std::vector<std::string>& TDataLoader::ResponseHeaders() const {
  return HTTP->Multi.Slot(HTTP->LastGetSlot).Transfer.Headers;
}

void TDataLoader::SetStopCheck(std::function<bool()> check) {
  HTTP->StopCheck = std::move(check);
}

void TDataLoader::SetConnections(int connections) {
  if (HTTP->Multi.Busy() == 0)
    HTTP->Multi.SetSize(std::clamp(connections, 1, kDataLoaderMaxConnections));
}

int TDataLoader::Connections() const {
  return HTTP->Multi.Size();
}

size_t TDataLoader::Busy() const {
  return HTTP->Multi.Busy();
}

uint64_t TDataLoader::BytesReceived() const {
  return HTTP->Multi.Received;
}

void TDataLoader::AbortAll() {
  HTTP->Multi.AbortAll();
}

bool TDataLoader::Start(size_t tag, const std::string& url, bool acceptCompressed,
                        int64_t rawLimit) {
  const int slot = HTTP->Multi.FreeSlot();
  if (slot < 0) return false;
  HTTP->TakeSettings(false);
  THttpMulti::TWay way = HTTP->Way;
  way.Limits.MaxBodyBytes = rawLimit;
  HTTP->Multi.Begin(slot, tag, EncodeURL(url), acceptCompressed, way);
  return true;
}

bool TDataLoader::StartToFile(size_t tag, const std::string& url, const std::string& fileName,
                              bool acceptCompressed, int64_t limit) {
  const int slot = HTTP->Multi.FreeSlot();
  if (slot < 0) return false;
  HTTP->TakeSettings(false);
  THttpMulti::TWay way = HTTP->Way;
  way.Limits.MaxBodyBytes = limit;
  HTTP->Multi.Begin(slot, tag, EncodeURL(url), acceptCompressed, way,
                    std::make_unique<TFileSink>(fileName, limit));
  return true;
}

void TDataLoader::Work(int waitMs, std::vector<TLoadResult>& done) {
  std::vector<int> ended;
  HTTP->Multi.Work(std::min(waitMs, kDataLoaderStopCheckMs), HTTP->StopRequested(), ended);
  for (int slot : ended) {
    done.push_back(Finish(static_cast<size_t>(slot)));
    HTTP->Multi.Release(slot);
  }
}

// An ended request as its caller sees it: the cause of a failure named and logged, the body
// decoded.
TLoadResult TDataLoader::Finish(size_t index) {
  THttpMulti::TSlot& slot = HTTP->Multi.Slot(static_cast<int>(index));
  THttpTransfer& t = slot.Transfer;
  const bool viaProxy = t.ViaProxy;
  TLoadResult result;
  result.Tag = slot.Tag;
  if (slot.HeldBack) {
    // Never sent: the proxy has refused this login already.
    t.Clear();
    result.Trouble = Classify(CURLE_OK, 407, slot.Way.Settings, true, slot.Url);
    LogNetTrouble(result.Trouble);
    return result;
  }
  // A proxy that takes only schemes the client does not speak got no password: that is no
  // refusal of the login.
  std::string unsupported;
  if (viaProxy && t.ResultCode == 407) {
    const TProxyChallenge challenge = ChallengeOfHeaderLines(t.Headers);
    if (challenge.Scheme == TProxyScheme::Unsupported) unsupported = challenge.Offered;
  }
  t.Login.Answered(unsupported.empty() ? t.ResultCode : 0);
  if (t.Aborted) return result;  // stopped: no cause to name
  bool ok = t.LastCode == CURLE_OK && t.ResultCode > 0;
  if (t.ResultCode >= 400) {
    ok = false;
    if (Debug)
      Debug->LogError("HTTP error " + std::to_string(t.ResultCode) + " - " + slot.Url, true);
  }
  if (t.BodyTooLarge) {
    const std::string why =
        t.OverBudget
            ? "the downloads under way would hold more than " +
                  std::to_string(HTTP->Multi.Budget.Limit) + " bytes"
            : "raw body larger than " + std::to_string(slot.Way.Limits.MaxBodyBytes) + " bytes";
    if (Debug) Debug->LogError("Body refused, " + why + " - " + slot.Url, true);
    t.Document = TMemoryStream();  // the memory goes back at once
    ok = false;
  }
  auto* sink = static_cast<TFileSink*>(slot.Sink.get());
  if (t.SinkRefused) {
    if (Debug) Debug->LogError(sink->Reason() + " - " + slot.Url, true);
    ok = false;
  }
  if (!ok) {
    result.Trouble =
        Classify(t.LastCode, t.ResultCode, slot.Way.Settings, viaProxy, slot.Url, t.ErrorText);
    // A failure libcurl did not describe (nothing was sent), or a body refused here, has no
    // network cause.
    if ((t.LastCode == CURLE_OK && t.ResultCode == 0) || t.BodyTooLarge || t.SinkRefused)
      result.Trouble = {};
    if (!unsupported.empty()) {
      result.Trouble.Kind = TNetFailure::LoginSchemeUnsupported;
      result.Trouble.Scheme = unsupported;
    }
    LogNetTrouble(result.Trouble);
    return result;
  }
  if (sink) {
    result.File = sink->TakeFile(t.Headers);
    result.Ok = result.File != nullptr;
    if (!result.Ok && Debug) Debug->LogError(sink->Reason() + " - " + slot.Url, true);
    return result;
  }
  try {
    result.Body = Decode(t, slot.Url);
    result.Ok = result.Body != nullptr;
  } catch (...) {
    result.Error = std::current_exception();
  }
  return result;
}

TLoadResult TDataLoader::WaitFor(size_t tag) {
  std::vector<TLoadResult> done;
  for (;;) {
    Work(kDataLoaderStopCheckMs, done);
    for (TLoadResult& r : done)
      if (r.Tag == tag) return std::move(r);
  }
}

bool TDataLoader::RunAlone(const std::function<bool(size_t tag)>& start, TLoadResult& mine) {
  fTrouble = {};
  constexpr size_t kGetTag = SIZE_MAX;
  const int slot = HTTP->Multi.FreeSlot();
  if (slot < 0 || !start(kGetTag)) return false;
  HTTP->LastGetSlot = slot;
  mine = WaitFor(kGetTag);
  fTrouble = mine.Trouble;
  return true;
}

bool TDataLoader::Get(const std::string& url, std::unique_ptr<TMemoryStream>& body,
                      bool acceptCompressed, int64_t rawLimit) {
  TLoadResult mine;
  if (!RunAlone([&](size_t tag) { return Start(tag, url, acceptCompressed, rawLimit); }, mine))
    return false;
  if (mine.Error) std::rethrow_exception(mine.Error);
  if (!mine.Ok) return false;
  Size = static_cast<int32_t>(std::min<size_t>(mine.Body->Size(), INT32_MAX));
  body = std::move(mine.Body);
  return true;
}

bool TDataLoader::GetString(const std::string& url, std::string& s, bool acceptCompressed,
                            int64_t rawLimit) {
  std::unique_ptr<TMemoryStream> body;
  if (!Get(url, body, acceptCompressed, rawLimit)) return false;
  s = body->ToString();
  return true;
}

bool TDataLoader::GetToFile(const std::string& url, const std::string& fileName,
                            bool acceptCompressed) {
  TLoadResult mine;
  if (!RunAlone([&](size_t tag) { return StartToFile(tag, url, fileName, acceptCompressed); },
                mine) ||
      !mine.Ok)
    return false;
  try {
    mine.File->Commit();
  } catch (const EInOutError& e) {
    if (Debug) Debug->LogError(e.what(), true);
    return false;
  }
  Size = static_cast<int32_t>(std::min<uint64_t>(mine.File->Size(), INT32_MAX));
  return true;
}

}  // namespace velm
