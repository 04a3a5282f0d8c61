// The HTTP loader against a loopback server that sends exact bytes: what goes on the wire, how
// answers become bodies, what counts as failure and what the debug log gets.
#include "net/DataLoader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Debug.h"
#include "net/Transport.h"
#include "net/UpstreamLogin.h"
#include "net/ZLib.h"
#include "platform/Beep.h"
#include "platform/Encoding.h"
#include "support/GzipBomb.h"
#include "support/LoopbackHttpServer.h"
#include "support/Sanitizers.h"
#include "support/StreamingUpstream.h"
#include "support/TestFolder.h"

namespace velm {
namespace {

using test::HttpAnswer;
using test::TLoopbackHttpServer;
using test::TScriptedAnswer;

// Deflates the whole input at level 9 in a single Z_FINISH call. windowBits picks the wrapper,
// following zlib's rules: 15 + 16 gives a gzip member and a negative value gives raw deflate with
// no header or trailer. The EXPECTs make a test fail, rather than crash, when zlib refuses.
std::string Compress(const std::string& data, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the most deflate can emit for this much input, so one Z_FINISH call has room
  // for everything. The 32 bytes are slack on top of that.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With room for all the output, Z_FINISH ends the stream in one call. Any other result means the
  // buffer was short, and the test fails here.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is cut back to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(const std::string& data) {
  // 31 is 15 + 16: a 32 KiB window wrapped as gzip, which is what the test answers send under
  // Content-Encoding: gzip.
  return Compress(data, 31);
}
// What the site sends as "deflate": the fixed ten bytes of a gzip header, then raw deflate data.
std::string GzipHeaderedDeflate(const std::string& data) {
  // The -15 makes raw deflate data with no gzip trailer after it, so only a decoder that skips
  // exactly those ten bytes and inflates the rest gets the text back. The deflate case below
  // expects the plain text.
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + Compress(data, -15);
}

// Builds n numbered CRLF lines that compress well. Each line is 24 bytes plus the digits of its
// index, so Text(2) is 50 bytes and Text(4000) is 4000 × 24 + 14890 = 110890 bytes.
std::string Text(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i) s << "line " << i << " of the file list\r\n";
  return s.str();
}

// Each test gets a fresh program folder with its own debug log, reset process-wide network state,
// and a counting beep handler. fServer is the shared site; tests that need per-case isolation make
// their own servers.
class DataLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Transport settings, remembered proxy logins and the once-a-minute trouble log are
    // process-wide. Resetting them here keeps one test's proxy, refused login or already-logged
    // cause from changing the outcome of the next test.
    SetTransportSettings({});
    ResetUpstreamLogins();
    ResetNetTroubleLog();
    fDebug = std::make_unique<TDebug>(fFolder.Path("VelmC2.log"));
    // The loader writes to the global Debug, so pointing it at this folder's log lets Log() read
    // back exactly what the test caused.
    Debug = fDebug.get();
    // Beeps are counted rather than sounded, so a test can check that log entries stayed quiet.
    // The previous handler is restored in TearDown.
    fOldBeep = SetBeepHandler([this](int, int) { ++fBeeps; });
  }
  void TearDown() override {
    // Debug is cleared before the members are destroyed after TearDown, so the global never points
    // at a freed TDebug.
    Debug = nullptr;
    SetBeepHandler(fOldBeep);
    // The settings are reset again so a proxy set by this test does not outlast it.
    SetTransportSettings({});
  }
  std::string Log() const { return test::ReadWholeFile(fFolder.Path("VelmC2.log")); }
  // The search resumes one byte after each hit, so overlapping matches are counted: Count("aaa",
  // "aa") is 2.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::TTestProgramFolder fFolder;
  std::unique_ptr<TDebug> fDebug;
  TBeepHandler fOldBeep;
  int fBeeps = 0;
  TLoopbackHttpServer fServer;
};

TEST_F(DataLoaderTest, RequestsGoOutAsHttp11WithOurAgentOnOneConnection) {
  fServer.SetAnswer("/a", HttpAnswer("200 OK", "A"));
  fServer.SetAnswer("/b", HttpAnswer("200 OK", "B"));
  TDataLoader loader;
  std::string s;
  // The third argument decides whether the request offers compressed encodings. It is true here
  // and false for /b, and the Accept-Encoding checks below depend on that.
  ASSERT_TRUE(loader.GetString(fServer.Url("/a"), s, true));
  EXPECT_EQ(s, "A");
  ASSERT_TRUE(loader.GetString(fServer.Url("/b"), s, false));
  EXPECT_EQ(s, "B");

  auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Version, "HTTP/1.1");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    EXPECT_EQ(r.Header("User-Agent"), kDataLoaderUserAgent);
    // Both requests carry the server's first connection number, so the second one reused the
    // socket of the first.
    EXPECT_EQ(r.Connection, 1) << "the loader keeps its connection";
  }
  // Only the request made with true advertises encodings. The other sends no Accept-Encoding at
  // all, not even an empty one.
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip, deflate");
  EXPECT_FALSE(requests[1].HasHeader("Accept-Encoding"));
}

TEST_F(DataLoaderTest, AddressIsPercentEncodedOnceAndSentByteForByte) {
  struct {
    std::string Path, Sent;
  } cases[] = {
      {"/pub/a b/" + Ansi("Жук") + ".gif", "/pub/a%20b/%C6%F3%EA.gif"},
      {"/pub/%41.gif", "/pub/%2541.gif"},
      {"/pub/../x/./y.gif?a=1&b=c+d", "/pub/../x/./y.gif?a=1&b=c%2Bd"},
      {"/q#frag", "/q%23frag"},
      // Only RFC 3986's characters go out: a strict server (lighttpd) refuses the others.
      {"/pub/a|b^c{d}`e\"f\\g\x7F.gif", "/pub/a%7Cb%5Ec%7Bd%7D%60e%22f%5Cg%7F.gif"},
  };
  TDataLoader loader;
  // Any target is answered with 200, so each case succeeds whatever form its path went out in, and
  // only the recorded target is compared.
  fServer.SetHandler([](const test::TRecordedRequest&) {
    TScriptedAnswer a;
    a.Bytes = HttpAnswer("200 OK", "x");
    return a;
  });
  for (const auto& c : cases) {
    std::string s;
    // Exactly one new request per call makes Requests().back() this case's own request. For
    // example, a literal %41 goes out as %2541 because the percent sign itself is encoded.
    size_t before = fServer.RequestCount();
    ASSERT_TRUE(loader.GetString(fServer.Url(c.Path), s, false)) << c.Path;
    ASSERT_EQ(fServer.RequestCount(), before + 1);
    EXPECT_EQ(fServer.Requests().back().Target, c.Sent);
  }
}

TEST_F(DataLoaderTest, AnswersBecomeBodiesByStatusAndContentEncoding) {
  const std::string plain = Text(300);
  const std::string gz = Gzip(plain);
  struct TCase {
    const char* Name;
    std::string Answer;
    bool Ok;
    std::string Body;
  } cases[] = {
      {"gzip", HttpAnswer("200 OK", gz, {"Content-Encoding: gzip"}), true, plain},
      {"gzip in other letter case", HttpAnswer("200 OK", gz, {"content-encoding:  GZip  "}), true,
       plain},
      {"deflate", HttpAnswer("200 OK", GzipHeaderedDeflate(plain), {"Content-Encoding: Deflate"}),
       true, plain},
      {"no blank after the colon: not recognised",
       HttpAnswer("200 OK", gz, {"Content-Encoding:gzip"}), true, gz},
      {"list of encodings: left alone", HttpAnswer("200 OK", gz, {"Content-Encoding: gzip, br"}),
       true, gz},
      {"unknown encoding", HttpAnswer("200 OK", "abc", {"Content-Encoding: identity"}), true,
       "abc"},
      {"first Content-Encoding line decides",
       HttpAnswer("200 OK", gz, {"Content-Encoding: x", "Content-Encoding: gzip"}), true, gz},
      {"empty 200", HttpAnswer("200 OK", ""), true, ""},
      {"302 is success with its body", HttpAnswer("302 Found", "moved", {"Location: /other"}), true,
       "moved"},
      {"304 is success", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", true, ""},
      {"399 is success", HttpAnswer("399 Odd", "odd"), true, "odd"},
      {"400 fails", HttpAnswer("400 Bad Request", "bad"), false, ""},
      {"404 fails", HttpAnswer("404 Not Found", "<html>missing</html>"), false, ""},
      {"500 fails", HttpAnswer("500 Internal Server Error", "oops"), false, ""},
  };
  // The cases pin down how the header is read. The name matches in any letter case, and the value
  // is trimmed and matched in any letter case. The value needs a blank after the colon, must be a
  // single token, and only the first Content-Encoding line counts. Any status from 200 to 399 is
  // success. Each case gets a fresh server and loader, so no connection or remembered state
  // carries over.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopbackHttpServer server;
    server.SetAnswer("/f", c.Answer);
    TDataLoader loader;
    // Size is preset to -1 so the test can see that a failure leaves it untouched, while a success
    // sets it to the decoded body's length.
    loader.Size = -1;
    // On success the caller's stream is replaced by a new one positioned at 0. On failure the
    // caller's stream is left in place, which is what the pointer comparison below checks.
    auto kept = std::make_unique<TMemoryStream>("caller's");
    TMemoryStream* callers = kept.get();
    bool ok = loader.Get(server.Url("/f"), kept, false);
    ASSERT_EQ(ok, c.Ok);
    if (ok) {
      ASSERT_NE(kept.get(), callers);
      EXPECT_EQ(kept->Position(), 0u);
      EXPECT_TRUE(kept->ToString() == c.Body) << kept->Size() << " bytes";
      EXPECT_EQ(loader.Size, static_cast<int32_t>(c.Body.size()));
    } else {
      EXPECT_EQ(kept.get(), callers) << "a failure leaves the caller's stream";
      EXPECT_EQ(loader.Size, -1);
    }
    // The 302 case carries a Location header, and still only one request reaches the server.
    EXPECT_EQ(server.RequestCount(), 1u) << "redirections are not followed";
  }
}

TEST_F(DataLoaderTest, HttpErrorsWriteOneQuietLogEntryAndLeaveTheStringAlone) {
  fServer.SetAnswer("/pub/a%20b.gif", HttpAnswer("404 Not Found", "missing"));
  TDataLoader loader;
  std::string s = "kept";
  // The space goes out as %20, so the answer is registered under the encoded path and the log
  // names that encoded form.
  EXPECT_FALSE(loader.GetString(fServer.Url("/pub/a b.gif"), s, false));
  EXPECT_EQ(s, "kept");
  // ResultCode keeps the status of the failed answer even though the call returned false.
  EXPECT_EQ(loader.ResultCode(), 404);

  // The design's entry, and the cause in the player's words.
  const std::string log = Log();
  // Exactly two "Error: " entries: the HTTP error line with the encoded address, and the cause
  // line.
  EXPECT_EQ(Count(log, "Error: "), 2) << log;
  EXPECT_EQ(Count(log, "HTTP error 404 - " + fServer.Url("/pub/a%20b.gif") + "\r\n"), 1) << log;
  EXPECT_EQ(Count(log, Ansi(" ответил ошибкой 404\r\n")), 1) << log;
  // The fixture's handler counts every beep, so zero means neither entry made a sound.
  EXPECT_EQ(fBeeps, 0) << "the entries are quiet";

  // Without a debug log the failure is the same, with nothing written.
  Debug = nullptr;
  // With the global Debug null, the call fails the same way, and the log text read back is byte
  // for byte unchanged.
  EXPECT_FALSE(loader.GetString(fServer.Url("/pub/a b.gif"), s, false));
  EXPECT_EQ(Log(), log);
}

TEST_F(DataLoaderTest, NoAnswerIsAFailureLoggedWithItsCauseOnly) {
  std::string refusedUrl;
  {
    // Once this server is destroyed at the end of the block, nothing listens at refusedUrl's port,
    // so connecting there fails.
    TLoopbackHttpServer gone;
    refusedUrl = gone.Url("/x");
  }
  fServer.SetAnswer("/404", HttpAnswer("404 Not Found", "missing"));
  // The answer ends after ten of the hundred body bytes its Content-Length promises.
  fServer.SetAnswer(
      "/short", TScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true});
  // Without a status line there is no status to report, so the failure is classed as a broken
  // site, not an HTTP error.
  fServer.SetAnswer("/garbage", TScriptedAnswer{"this is not HTTP at all\r\n\r\n", true});

  TDataLoader loader;
  std::string s = "kept";
  // A 404 first, so a stale status of an earlier answer cannot be mistaken for a new one.
  EXPECT_FALSE(loader.GetString(fServer.Url("/404"), s, false));
  // This snapshot lets `added` hold only the entries written by the three failures that follow.
  const std::string afterFirst = Log();
  EXPECT_FALSE(loader.GetString(refusedUrl, s, false));
  EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::SiteUnreachable);
  EXPECT_FALSE(loader.GetString(fServer.Url("/short"), s, false));
  EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::SiteBroken);
  EXPECT_FALSE(loader.GetString(fServer.Url("/garbage"), s, false));
  EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::SiteBroken);
  EXPECT_EQ(s, "kept");
  // No "HTTP error" entry without a status; the causes only (the same one once a minute).
  const std::string added = Log().substr(afterFirst.size());
  EXPECT_EQ(Count(added, "HTTP error"), 0) << added;
  // Two entries from three failures: the refused connection gives one cause. /short and /garbage
  // share the same cause and text within a minute, so only one of them is written: 1 + 1 = 2.
  EXPECT_EQ(Count(added, "Error: "), 2) << added;
  EXPECT_EQ(Count(added, Ansi(" недоступен: соединение не установлено")), 1) << added;
  EXPECT_EQ(Count(added, Ansi(" прервал соединение, не дав ответа")), 1) << added;
}

TEST_F(DataLoaderTest, StalledServerIsGivenUpAfterTheTimeout) {
  // /stall never sends a byte. /slow-body sends two of its five promised body bytes. Neither ends
  // the connection, so only the time-out can end the request.
  fServer.SetAnswer("/stall", TScriptedAnswer{"", false, true});
  fServer.SetAnswer("/slow-body", TScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
                                                  false, false});
  const int timeoutMs = 1000;
  for (const char* path : {"/stall", "/slow-body"}) {
    SCOPED_TRACE(path);
    // The constructor takes the time-out in milliseconds. Other tests use the loader's default.
    TDataLoader loader(timeoutMs);
    std::string s = "kept";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loader.GetString(fServer.Url(path), s, false));
    auto took = std::chrono::steady_clock::now() - start;
    // The call must last at least the time-out, and the 30 s bound fails the test if the time-out
    // never fires.
    EXPECT_GE(took, std::chrono::milliseconds(timeoutMs));
    EXPECT_LT(took, std::chrono::seconds(30)) << "the time-out must end the request";
    EXPECT_EQ(s, "kept");
  }
}

TEST_F(DataLoaderTest, UpstreamProxyWithBasicCredentialsAndLaterChangesReachTheLoader) {
  // A proxy that asks for Basic: the loader asks without a password first, then answers it.
  TLoopbackHttpServer proxy;
  // Only one exact Basic value is accepted. Any other request, including one with no credentials,
  // gets a 407 with a Basic challenge.
  proxy.SetHandler([](const test::TRecordedRequest& r) {
    if (r.Header("Proxy-Authorization") == "Basic dXNlcjpwYTpzcw==")  // user:pa:ss
      return TScriptedAnswer{HttpAnswer("200 OK", "through the proxy")};
    return TScriptedAnswer{HttpAnswer("407 Proxy Authentication Required", "no",
                                      {"Proxy-Authenticate: Basic realm=\"x\""})};
  });
  fServer.SetAnswer("/pub/f.txt", HttpAnswer("200 OK", "direct"));
  // The fields are: proxy on, host, the proxy's port, login on, the user, and a password holding a
  // colon. Basic joins user and password with one more colon, which the accepted value reflects.
  SetTransportSettings({true, "127.0.0.1", proxy.Port(), true, "user", "pa:ss"});
  TDataLoader loader;

  std::string s;
  ASSERT_TRUE(loader.GetString(fServer.Url("/pub/f.txt"), s, false));
  EXPECT_EQ(s, "through the proxy");
  // Two requests: the first without credentials drew the 407, and the second answered the
  // challenge.
  ASSERT_EQ(proxy.RequestCount(), 2u);
  EXPECT_FALSE(proxy.Requests()[0].HasHeader("Proxy-Authorization"));
  // Through a proxy, the request target is the site's full address, not just its path.
  EXPECT_EQ(proxy.Requests()[1].Target, fServer.Url("/pub/f.txt"));
  // The site itself was never contacted directly.
  EXPECT_EQ(fServer.RequestCount(), 0u);

  // The connection dialog switched the proxy off: the same loader now goes direct.
  SetTransportSettings({});
  // The loader picks up the cleared settings without being rebuilt, so the second fetch goes
  // direct and the proxy count stays at 2.
  ASSERT_TRUE(loader.GetString(fServer.Url("/pub/f.txt"), s, false));
  EXPECT_EQ(s, "direct");
  EXPECT_EQ(proxy.RequestCount(), 2u);
  EXPECT_EQ(fServer.RequestCount(), 1u);
}

TEST_F(DataLoaderTest, ProxyLoginGoesInDigestWhenOfferedAndNeverToAnNtlmOnlyProxy) {
  // Digest (MD5) from the proxy's challenge: the password itself never goes.
  TLoopbackHttpServer proxy;
  // The proxy challenges with Digest and Basic together, and accepts only a Digest answer for the
  // user "player".
  proxy.SetHandler([](const test::TRecordedRequest& r) {
    if (r.Header("Proxy-Authorization").starts_with("Digest username=\"player\""))
      return TScriptedAnswer{HttpAnswer("200 OK", "digest")};
    return TScriptedAnswer{
        HttpAnswer("407 Proxy Authentication Required", "no",
                   {"Proxy-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"",
                    "Proxy-Authenticate: Basic realm=\"r\""})};
  });
  SetTransportSettings({true, "127.0.0.1", proxy.Port(), true, "player", "secret"});
  TDataLoader loader;
  std::string s;
  // Digest is chosen when both schemes are offered, and the loop below confirms that no request to
  // this proxy carried Basic.
  ASSERT_TRUE(loader.GetString(fServer.Url("/d"), s, false));
  EXPECT_EQ(s, "digest");
  for (const auto& r : proxy.Requests())
    EXPECT_FALSE(r.Header("Proxy-Authorization").starts_with("Basic")) << "no Basic to it";

  // A proxy that takes only NTLM gets no password and a message naming the scheme.
  TLoopbackHttpServer ntlm;
  // Every request is refused with a challenge that offers only NTLM.
  ntlm.SetHandler([](const test::TRecordedRequest&) {
    return TScriptedAnswer{
        HttpAnswer("407 Proxy Authentication Required", "no", {"Proxy-Authenticate: NTLM"})};
  });
  SetTransportSettings({true, "127.0.0.1", ntlm.Port(), true, "player", "secret"});
  TDataLoader other;
  EXPECT_FALSE(other.GetString(fServer.Url("/d"), s, false));
  // The failure is reported as an unsupported scheme, and its text names NTLM so the player can
  // see why.
  EXPECT_EQ(other.LastTrouble().Kind, TNetFailure::LoginSchemeUnsupported);
  EXPECT_NE(other.LastTrouble().Text().find("NTLM"), std::string::npos);
  for (const auto& r : ntlm.Requests()) EXPECT_FALSE(r.HasHeader("Proxy-Authorization"));
  // No credentials were ever sent to this proxy, so nothing counts as a refused login.
  EXPECT_EQ(UpstreamLoginRejections(), 0);
}

TEST_F(DataLoaderTest, ProxyWithoutAuthSendsNoCredentialsAndDirectIgnoresTheEnvironment) {
  TLoopbackHttpServer proxy;
  // This proxy forwards requests to the site, so a proxied fetch still reaches fServer.
  proxy.SetForwarding(true);
  fServer.SetAnswer("/f", HttpAnswer("200 OK", "ok"));
  std::string s;

  // Login is switched off, so the stored user and password must not be sent even though they are
  // set.
  SetTransportSettings({true, "127.0.0.1", proxy.Port(), false, "user", "secret"});
  TDataLoader proxied;
  ASSERT_TRUE(proxied.GetString(fServer.Url("/f"), s, false));
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_FALSE(proxy.Requests()[0].HasHeader("Proxy-Authorization"));

  // The connection settings say "direct": a proxy in the environment must not be used.
  SetTransportSettings({false, "127.0.0.1", proxy.Port(), true, "user", "secret"});
  const std::string env = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/";
  // Both the lower-case and upper-case names are set, so neither spelling can route the request
  // through the proxy.
  setenv("http_proxy", env.c_str(), 1);
  setenv("HTTP_PROXY", env.c_str(), 1);
  TDataLoader direct;
  bool ok = direct.GetString(fServer.Url("/f"), s, false);
  // The variables are removed before any assertion, so a failing expectation cannot leave them set
  // for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_TRUE(ok);
  EXPECT_EQ(proxy.RequestCount(), 1u);
  // The site's count is 2: one request forwarded by the proxy earlier, and one made directly now.
  EXPECT_EQ(fServer.RequestCount(), 2u);
}

TEST_F(DataLoaderTest, UndecodableBodyRaisesFromGetAndFailsGetToFile) {
  std::string broken = Gzip(Text(200));
  // Halving the gzip data cuts the stream off in the middle, so decoding cannot finish.
  broken.resize(broken.size() / 2);
  fServer.SetAnswer("/broken.gz", HttpAnswer("200 OK", broken, {"Content-Encoding: gzip"}));
  TDataLoader loader;
  std::unique_ptr<TMemoryStream> body;
  // Get reports an undecodable body by throwing EDecompressionError, and leaves the out pointer
  // empty.
  EXPECT_THROW(loader.Get(fServer.Url("/broken.gz"), body, true), EDecompressionError);
  EXPECT_EQ(body, nullptr);
  // GetToFile turns the same failure into a false return, and leaves no file behind.
  EXPECT_FALSE(loader.GetToFile(fServer.Url("/broken.gz"), fFolder.Path("pub/x.txt"), true));
  EXPECT_FALSE(test::FileExists(fFolder.Path("pub/x.txt")));
}

TEST_F(DataLoaderTest, BodyDecodingPastTheLimitIsRefusedAndLogged) {
  // The zeros decode to one byte more than the page limit allows.
  fServer.SetAnswer("/bomb.gz", HttpAnswer("200 OK", test::GzipOfZeros(kMaxDecompressedSize + 1),
                                           {"Content-Encoding: gzip"}));
  fServer.SetAnswer("/ok", HttpAnswer("200 OK", "fine"));
  TDataLoader loader;
  std::unique_ptr<TMemoryStream> body;
  // A refusal over the limit is a plain false return, not the exception raised for a broken body.
  EXPECT_FALSE(loader.Get(fServer.Url("/bomb.gz"), body, true));
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(Count(Log(), "Body refused"), 1) << Log();
  EXPECT_NE(Log().find("/bomb.gz"), std::string::npos);
  // A file written to disk may decode to more than a page, up to the file limit.
  fServer.SetAnswer("/file-bomb.gz", HttpAnswer("200 OK", test::GzipOfZeros(kMaxFileSize + 1),
                                                {"Content-Encoding: gzip"}));
  // The same bomb fetched to a file succeeds and holds all kMaxDecompressedSize + 1 bytes. This
  // holds only while kMaxFileSize is larger than kMaxDecompressedSize.
  EXPECT_TRUE(loader.GetToFile(fServer.Url("/bomb.gz"), fFolder.Path("pub/x.txt"), true));
  EXPECT_EQ(std::filesystem::file_size(fFolder.Path("pub/x.txt")), kMaxDecompressedSize + 1);
  // This body decodes to one byte past the file limit, so the call fails and y.txt never appears.
  EXPECT_FALSE(loader.GetToFile(fServer.Url("/file-bomb.gz"), fFolder.Path("pub/y.txt"), true));
  EXPECT_FALSE(test::FileExists(fFolder.Path("pub/y.txt")));
  EXPECT_EQ(Count(Log(), "Body refused, decoded body larger than " + std::to_string(kMaxFileSize) +
                             " bytes - " + fServer.Url("/file-bomb.gz")),
            1)
      << Log();
  // Only x.txt remains in pub, so the refused download left no temporary file either.
  EXPECT_EQ(test::FolderEntries(fFolder.Path("pub")), std::vector<std::string>{"x.txt"});
  // The same loader goes on serving.
  std::string s;
  // The refusals did not leave the loader stuck, and a small page still comes through.
  EXPECT_TRUE(loader.GetString(fServer.Url("/ok"), s, true));
  EXPECT_EQ(s, "fine");
}

TEST_F(DataLoaderTest, GetToFileWritesTheDecodedBodyCreatingFolders) {
  const std::string plain = Text(50);
  fServer.SetAnswer("/list.gz", HttpAnswer("200 OK", Gzip(plain), {"Content-Encoding: gzip"}));
  fServer.SetAnswer("/missing.gif", HttpAnswer("404 Not Found", "error page"));
  TDataLoader loader;
  const std::string target = fFolder.Path("pub/images/deep/list.txt");
  // The missing folders images/deep are created on the way to the target.
  ASSERT_TRUE(loader.GetToFile(fServer.Url("/list.gz"), target, true));
  EXPECT_EQ(test::ReadWholeFile(target), plain);
  // Size is the decoded length, not the length of the gzip bytes on the wire.
  EXPECT_EQ(loader.Size, static_cast<int32_t>(plain.size()));

  // A 404 with an error page is a failure, and its body is not written as the file.
  EXPECT_FALSE(loader.GetToFile(fServer.Url("/missing.gif"), fFolder.Path("pub/m.gif"), false));
  EXPECT_FALSE(test::FileExists(fFolder.Path("pub/m.gif")));
  // A folder where the file should go: the write fails, and so does the call.
  test::WriteWholeFile(fFolder.Path("pub/dir/inner"), "");
  // The target path is an existing folder that is not empty, so the file cannot be written there.
  EXPECT_FALSE(loader.GetToFile(fServer.Url("/list.gz"), fFolder.Path("pub/dir"), true));
}

TEST(ContentEncoding, FirstMatchingLineAfterItsFirstBlank) {
  struct {
    std::vector<std::string> Lines;
    std::string Encoding;
  } cases[] = {
      {{"Content-Type: text/plain", "Content-Encoding: gzip"}, "GZIP"},
      {{"CONTENT-ENCODING:\tdeflate  "}, ""},
      {{"Content-Encoding: \tdeflate "}, "DEFLATE"},
      {{"Content-Encoding:gzip"}, "CONTENT-ENCODING:GZIP"},
      {{"Content-Encoding-X: a b"}, "A B"},
      {{"X-Content-Encoding: gzip"}, ""},
      {{}, ""},
  };
  // A line counts only if it starts with Content-Encoding in any letter case. Its value is
  // whatever follows the line's first space, trimmed of blanks and tabs, then upper-cased. For
  // "CONTENT-ENCODING:\tdeflate  ", the first space comes after deflate, so the value is empty. A
  // line with no space comes back whole, and that value matches no encoding.
  for (const auto& c : cases) EXPECT_EQ(FindContentEncoding(c.Lines), c.Encoding);
}

// Returns the port of a server that has already stopped, so connecting to it finds nothing
// listening.
int UnusedPort() {
  test::TLoopbackHttpServer probe;
  int port = probe.Port();
  probe.Stop();
  return port;
}

using DataLoaderTrouble = DataLoaderTest;

TEST_F(DataLoaderTrouble, RefusedProxyLoginIsSentOnceAndAgainOnlyAfterTheSettingsChange) {
  TLoopbackHttpServer proxy;
  proxy.SetHandler([](const test::TRecordedRequest& r) {
    // Only one exact credential value passes. Requests made with the password "wrong" get a 407
    // every time.
    if (r.Header("Proxy-Authorization") == "Basic " + std::string("cGxheWVyOnJpZ2h0"))
      return TScriptedAnswer{HttpAnswer("200 OK", "list")};
    return TScriptedAnswer{HttpAnswer("407 Proxy Authentication Required", "no",
                                      {"Proxy-Authenticate: Basic realm=\"x\""})};
  });
  SetTransportSettings({true, "127.0.0.1", proxy.Port(), true, "player", "wrong"});
  TDataLoader loader;
  std::string s;
  // Of the three calls, only the first reaches the proxy: once without the password and once with
  // it. The later calls are held back without sending anything.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(loader.GetString(fServer.Url("/list"), s, false));
    EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::LoginRefused);
  }
  // A second loader of the same settings (the statistics request's) holds back too. The one
  // request that went asked without the password first, then with it.
  TDataLoader other;
  EXPECT_FALSE(other.GetString(fServer.Url("/stats"), s, false));
  // Four failed calls from two loaders made only the two requests of the first call.
  EXPECT_EQ(proxy.RequestCount(), 2u);
  const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
  // The refusal is logged once, not once for each call held back.
  EXPECT_EQ(Count(Log(), Ansi("прокси-сервер ") + proxyName +
                             Ansi(" отклонил имя пользователя или пароль (ответ 407)")),
            1)
      << Log();

  // The player corrects the password: the existing loader takes it up.
  SetTransportSettings({true, "127.0.0.1", proxy.Port(), true, "player", "right"});
  EXPECT_TRUE(loader.GetString(fServer.Url("/list"), s, false));
  EXPECT_EQ(s, "list");
  EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::None);
  // The count is 4: the earlier 2, plus a request without the password and one with it after the
  // settings changed.
  EXPECT_EQ(proxy.RequestCount(), 4u);
}

TEST_F(DataLoaderTrouble, FailuresNameTheirCause) {
  TLoopbackHttpServer proxy;
  // Every answer is a 503, which the loader reads as the proxy failing to reach the site.
  proxy.SetHandler([](const test::TRecordedRequest&) {
    return TScriptedAnswer{HttpAnswer("503 Service Unavailable", "squid's page")};
  });
  TLoopbackHttpServer silent;
  // The proxy accepts connections but never answers, so only the 1500 ms time-out ends those
  // requests.
  silent.SetHandler([](const test::TRecordedRequest&) {
    TScriptedAnswer a;
    a.Stall = true;
    return a;
  });
  fServer.SetAnswer("/missing", HttpAnswer("404 Not Found", "no"));
  const int dead = UnusedPort();
  const std::string deadName = "127.0.0.1:" + std::to_string(dead);
  const std::string siteName = "127.0.0.1:" + std::to_string(fServer.Port());
  struct {
    const char* Name;
    TTransportSettings Settings;
    std::string Url;
    TNetFailure Kind;
    std::string Text;
  } cases[] = {
      {"site refuses the connection",
       {},
       "http://" + deadName + "/x",
       TNetFailure::SiteUnreachable,
       Ansi("сайт ") + deadName + Ansi(" недоступен: соединение не установлено")},
      {"site answers 404",
       {},
       fServer.Url("/missing"),
       TNetFailure::SiteError,
       Ansi("сайт ") + siteName + Ansi(" ответил ошибкой 404")},
      {"proxy refuses the connection",
       {true, "127.0.0.1", dead, false, "", ""},
       fServer.Url("/x"),
       TNetFailure::ProxyUnreachable,
       Ansi("прокси-сервер ") + deadName + Ansi(" недоступен: соединение не установлено")},
      {"proxy cannot reach the site",
       {true, "127.0.0.1", proxy.Port(), false, "", ""},
       fServer.Url("/x"),
       TNetFailure::SiteUnreachableViaProxy,
       Ansi("сайт ") + siteName + Ansi(" недоступен: прокси-сервер 127.0.0.1:") +
           std::to_string(proxy.Port()) + Ansi(" не смог с ним связаться (ответ 503)")},
      {"proxy says nothing",
       {true, "127.0.0.1", silent.Port(), false, "", ""},
       fServer.Url("/x"),
       TNetFailure::ProxySilent,
       Ansi("прокси-сервер 127.0.0.1:") + std::to_string(silent.Port()) + Ansi(" не отвечает")},
  };
  // Each case sets its own transport settings and a new loader, and checks both the failure kind
  // and the player's text. Each case writes its own distinct text to the log exactly once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetTransportSettings(c.Settings);
    TDataLoader loader(1500);
    std::string s;
    EXPECT_FALSE(loader.GetString(c.Url, s, false));
    EXPECT_EQ(loader.LastTrouble().Kind, c.Kind);
    EXPECT_EQ(loader.LastTrouble().Text(), c.Text);
    EXPECT_EQ(Count(Log(), c.Text), 1) << Log();
  }
  // The same cause again within a minute is not written again.
  SetTransportSettings({});
  TDataLoader loader;
  std::string s;
  // The 404 cause was already written by the table, within the same minute, so its count stays at
  // 1.
  EXPECT_FALSE(loader.GetString(fServer.Url("/missing"), s, false));
  EXPECT_EQ(Count(Log(), Ansi(" ответил ошибкой 404")), 1);
}

TEST_F(DataLoaderTest, RawBodiesStopAtTheirLimitAndFailLikeAnyFailedDownload) {
  // A build page that never ends, as a hostile site would send it.
  test::TStreamingUpstream endless("HTTP/1.0 200 OK\r\n\r\n", -1);
  TDataLoader loader;
  std::string s = "kept";
  // With no Content-Length the body is read until the connection ends, which never happens here,
  // so it stops at the raw page limit.
  EXPECT_FALSE(loader.GetString(endless.Url("/build.php"), s, false));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(Count(Log(), "Body refused, raw body larger than " + std::to_string(kMaxRawBodySize) +
                             " bytes - " + endless.Url("/build.php")),
            1)
      << Log();
  // Refusing an oversized body is not a network cause, so LastTrouble stays None.
  EXPECT_EQ(loader.LastTrouble().Kind, TNetFailure::None);
  // Exactly the limit is a body like any other.
  const std::string length = "Content-Length: " + std::to_string(kMaxRawBodySize);
  test::TStreamingUpstream atLimit("HTTP/1.0 200 OK\r\n" + length + "\r\n\r\n", kMaxRawBodySize);
  ASSERT_TRUE(loader.GetString(atLimit.Url("/list.php"), s, false));
  EXPECT_EQ(static_cast<int64_t>(s.size()), kMaxRawBodySize);
  // This releases the string's limit-sized buffer before the next fetch.
  s.clear();
  s.shrink_to_fit();

  // A file may be larger than a page; one without end stops at the file limit, and nothing
  // of it is written.
  const int64_t size = kMaxRawBodySize + 1;
  test::TStreamingUpstream larger(
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", size);
  // One byte over the page limit is allowed when the body goes to a file.
  EXPECT_TRUE(loader.GetToFile(larger.Url("/game.swf"), fFolder.Path("pub/game.swf"), false));
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(fFolder.Path("pub/game.swf"))), size);
  // The endless body is cut off at the file limit instead, and neither the file nor its temporary
  // file remains.
  EXPECT_FALSE(
      loader.GetToFile(endless.Url("/endless.swf"), fFolder.Path("pub/endless.swf"), false));
  EXPECT_FALSE(test::FileExists(fFolder.Path("pub/endless.swf")));
  EXPECT_EQ(Count(Log(), "Body refused, raw body larger than " + std::to_string(kMaxFileSize) +
                             " bytes - " + endless.Url("/endless.swf")),
            1)
      << Log();
}

// The most this process has held resident since ResetOwnPeak, in KiB.
long OwnPeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
void ResetOwnPeak() {
  // Writing 5 to clear_refs is Linux's way of resetting the peak resident size (VmHWM) to the
  // current size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

TEST_F(DataLoaderTest, BodiesHeldSideBySideHoldNoMoreThanOnePageTogether) {
  // Six pages without end at once, as a hostile site would send them on every connection: apart,
  // each could grow to the page limit; together they may hold no more than that once.
  test::TStreamingUpstream endless("HTTP/1.0 200 OK\r\n\r\n", -1);
  TDataLoader loader;
  // Six connections let all six endless pages run at once against the shared budget.
  loader.SetConnections(6);
  ResetOwnPeak();
  const long before = OwnPeakResidentKiB();
  for (size_t i = 0; i < 6; ++i)
    ASSERT_TRUE(loader.Start(i, endless.Url("/p" + std::to_string(i) + ".php"), false));
  std::vector<TLoadResult> done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done.size() < 6 && std::chrono::steady_clock::now() < deadline) loader.Work(100, done);
  const long grown = OwnPeakResidentKiB() - before;
  std::printf("six endless pages side by side: peak grew by %ld KiB\n", grown);
  ASSERT_EQ(done.size(), 6u);
  for (const TLoadResult& r : done) {
    // Each page fails, and each failure is a refusal rather than a network cause.
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Trouble.Kind, TNetFailure::None);
  }
  // At least one page was refused by the shared budget of bodies held side by side, not by its own
  // page limit.
  EXPECT_GE(Count(Log(), "Body refused, the downloads under way would hold more than " +
                             std::to_string(kMaxHeldBodyBytes) + " bytes - "),
            1)
      << Log();
  // Bodies grow by doubling, so what is held may take up to twice its bytes; six pages of the
  // page limit each would take far more.
  if (test::kResidentMemoryComparable) {
    // The bound is in KiB: twice the budget, for doubling growth, plus 64 MiB of slack.
    EXPECT_LT(grown, 2 * kMaxHeldBodyBytes / 1024 + 64 * 1024) << "KiB";
  }

  // Every byte went back to the budget: the loader fetches a body as large as the limit.
  const std::string length = "Content-Length: " + std::to_string(kMaxRawBodySize);
  test::TStreamingUpstream atLimit("HTTP/1.0 200 OK\r\n" + length + "\r\n\r\n", kMaxRawBodySize);
  std::string s;
  // A body as large as the page limit fits only if every refused page gave its bytes back to the
  // budget.
  ASSERT_TRUE(loader.GetString(atLimit.Url("/list.php"), s, false));
  EXPECT_EQ(static_cast<int64_t>(s.size()), kMaxRawBodySize);
}

// The file's bytes from offset on, a piece at a time, compared with what each byte should be.
bool FileHolds(const std::string& path, int64_t size, char (*byteAt)(int64_t)) {
  // Reads from the first byte in 1 MiB pieces, so even a 200 MiB file is checked without holding
  // it in memory.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  int64_t at = 0;
  // The last read comes up short and ends the loop. gcount says how many bytes of it are valid.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++at)
      if (piece[static_cast<size_t>(i)] != byteAt(at)) return false;
  }
  // Comparing `at` with size fails a file that is too short or too long, even when every byte read
  // matched.
  return at == size;
}

TEST_F(DataLoaderTest, FilesGoToDiskAsTheyComeAndHoldOnlyAPieceInMemory) {
  // Four files of 200 MiB at once: two plain, one gzip-encoded, one in the site's deflate form
  // (ten gzip bytes, then raw deflate). Held in memory they would take 800 MiB; each goes to its
  // temporary file as it comes, decoded on the way, and the loader holds a piece of each.
  constexpr int64_t kSize = int64_t{200} << 20;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  test::TStreamingUpstream plain(head, kSize);
  // The same compressed zeros are served under both encodings, so each decoded file is 200 MiB of
  // zero bytes.
  const std::string zeros = test::GzipOfZeros(kSize);
  fServer.SetAnswer("/z.gif", HttpAnswer("200 OK", zeros, {"Content-Encoding: gzip"}));
  fServer.SetAnswer("/d.gif", HttpAnswer("200 OK", zeros, {"Content-Encoding: deflate"}));
  struct {
    std::string Url, Name;
    char (*ByteAt)(int64_t);
  } files[] = {
      {plain.Url("/a.gif"), "a.gif", test::TStreamingUpstream::PatternByte},
      {plain.Url("/b.gif"), "b.gif", test::TStreamingUpstream::PatternByte},
      {fServer.Url("/z.gif"), "z.gif", [](int64_t) { return '\0'; }},
      {fServer.Url("/d.gif"), "d.gif", [](int64_t) { return '\0'; }},
  };
  TDataLoader loader;
  // Four connections let all four files download at the same time.
  loader.SetConnections(4);
  ResetOwnPeak();
  const long before = OwnPeakResidentKiB();
  for (size_t i = 0; i < 4; ++i)
    ASSERT_TRUE(loader.StartToFile(i, files[i].Url, fFolder.Path("pub/" + files[i].Name), true));
  std::vector<TLoadResult> done;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (done.size() < 4 && std::chrono::steady_clock::now() < deadline) loader.Work(100, done);
  const long grown = OwnPeakResidentKiB() - before;
  std::printf("four 200 MiB files to disk side by side: peak grew by %ld KiB\n", grown);
  ASSERT_EQ(done.size(), 4u);
  if (test::kResidentMemoryComparable) {
    // The bound is 32 MiB in KiB, against the 800 MiB the four bodies would take if held whole.
    EXPECT_LT(grown, 32 * 1024) << "KiB";
  }
  for (TLoadResult& r : done) {
    // Tag is the index given to StartToFile, which maps each result back to its row in files.
    ASSERT_TRUE(r.Ok) << files[r.Tag].Name;
    ASSERT_NE(r.File, nullptr);
    EXPECT_EQ(r.File->Size(), static_cast<uint64_t>(kSize));
    // Not in place until its caller commits it.
    EXPECT_FALSE(test::FileExists(fFolder.Path("pub/" + files[r.Tag].Name)));
    // Commit puts the temporary file at its final name. Until then, the check above finds nothing
    // there.
    r.File->Commit();
    EXPECT_TRUE(FileHolds(fFolder.Path("pub/" + files[r.Tag].Name), kSize, files[r.Tag].ByteAt))
        << files[r.Tag].Name;
  }
}

TEST_F(DataLoaderTest, AFileThatFailsOnTheWayLeavesNothing) {
  // Cut off in the middle, an error page, a body that does not decode, a stop: no file, and no
  // temporary file beside it.
  const std::string body = Text(4000);
  // The cut keeps the head and part of a body of about 110 KB, then the connection ends.
  const std::string cut = HttpAnswer("200 OK", body).substr(0, 3000);
  fServer.SetAnswer("/cut.gif", TScriptedAnswer{cut, true});
  fServer.SetAnswer("/missing.gif", HttpAnswer("404 Not Found", "<html>no</html>"));
  std::string broken = Gzip(body);
  broken.resize(broken.size() / 2);
  fServer.SetAnswer("/broken.gif", HttpAnswer("200 OK", broken, {"Content-Encoding: gzip"}));
  test::TStreamingUpstream endless("HTTP/1.0 200 OK\r\n\r\n", -1);
  TDataLoader loader;
  for (const std::string& url :
       {fServer.Url("/cut.gif"), fServer.Url("/missing.gif"), fServer.Url("/broken.gif")})
    EXPECT_FALSE(loader.GetToFile(url, fFolder.Path("pub/f.gif"), true)) << url;
  int checks = 0;
  // The stop check returns true from its sixth call on, so the endless download is stopped after
  // five checks.
  loader.SetStopCheck([&] { return ++checks > 5; });
  EXPECT_FALSE(loader.GetToFile(endless.Url("/stopped.gif"), fFolder.Path("pub/f.gif"), false));
  // pub is empty: none of the four failed downloads left a file or a temporary file.
  EXPECT_EQ(test::FolderEntries(fFolder.Path("pub")), std::vector<std::string>{});
}

}  // namespace
}  // namespace velm
