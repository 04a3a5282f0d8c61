// Answers from the local folder, and missing files fetched once from the site and kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProxyTestSupport.h"
#include "platform/Beep.h"
#include "platform/DateTime.h"
#include "platform/FileIO.h"
#include "proxy/DateTimeStamp.h"
#include "support/LoopbackHttpServer.h"
#include "update/MissClaims.h"
#include "update/SingleFileUpdate.h"
#include "update/UpdatePackage.h"

using namespace velm;
using namespace velm::test;

namespace {

const std::string kZone = "<+03>-3";

std::string Bytes(size_t n, char seed) {
  std::string s(n, seed);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 13);
  return s;
}

// The head split off an answer, with its Date line checked against the clock and removed.
std::string HeadWithoutDate(const std::string& answer, std::string* body = nullptr) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string head = answer.substr(0, end + 4);
  if (body) *body = answer.substr(end + 4);
  size_t d = head.find("\r\nDate: ");
  if (d == std::string::npos) return head;
  size_t e = head.find("\r\n", d + 2);
  std::string date = head.substr(d + 8, e - d - 8);
  EXPECT_NEAR(ParseHttpDate(date), Now(), 5 * kOneSecond) << date;
  return head.erase(d, e - d);
}

// A relayed answer as a browser that said close gets it: the proxy's own Connection line last.
std::string Closing(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return answer.substr(0, end + 2) + "Connection: close\r\n" + answer.substr(end + 2);
}

class LocalAnswer : public TProxyFixture {
 protected:
  void SetUp() override {
    fZone = std::make_unique<TScopedTimeZone>(kZone.c_str());
    InitializeUpdateProcessor();
    FilesUpdated = true;
    StartProxy(fSite.Url("/"));
    CreateSingleFileUpdater();
    fFileDate = EncodeDateTime(2011, 2, 4, 9, 0, 0);
  }
  void TearDown() override {
    TProxyFixture::TearDown();
    FinalizeUpdateProcessor();
    FilesUpdated = false;
    fZone.reset();
  }
  // A mirror file below pub/ with the test's file date.
  void PutFile(const std::string& relative, const std::string& bytes) {
    TMemoryStream stream(bytes);
    SaveStreamToFile(stream, Pub(relative));
    ASSERT_TRUE(SetFileDate(Pub(relative), fFileDate));
  }
  std::string Url(const std::string& relative) const { return fSite.Url("/" + relative); }
  std::string Get(const std::string& url, const std::string& extra = "",
                  const std::string& protocol = "HTTP/1.1") {
    // An HTTP/1.1 connection stays open unless the browser says close.
    const std::string close = protocol == "HTTP/1.1" ? "Connection: close\r\n" : "";
    return Exchange("GET " + url + " " + protocol + "\r\n" + extra + close + "\r\n");
  }

  std::unique_ptr<TScopedTimeZone> fZone;
  TLoopbackHttpServer fSite;
  TDateTime fFileDate = 0;
};

}  // namespace

TEST_F(LocalAnswer, GifHeadByteForByte) {
  const std::string gif = Bytes(512, 'G');
  PutFile("images/a.gif", gif);
  TTCPBlockSocket& c = Client();
  c.SendString("GET " + Url("images/a.gif") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string body;
  EXPECT_EQ(HeadWithoutDate(ReadAnswer(c), &body),
            "HTTP/1.1 200 OK\r\nServer: localproxy"
            "\r\nContent-Type: image/gif\r\nContent-Length: 512\r\n"
            "Last-Modified: Fri, 4 Feb 2011 09:00:00 +0300\r\nAccept-Ranges: bytes\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(body, gif);
  // Kept alive: the next request is answered on the same connection.
  c.SendString("GET " + Url("images/a.gif") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HeadWithoutDate(ReadAll(c), &body).find("Connection: close\r\n") != std::string::npos,
            true);
  EXPECT_EQ(body, gif);
  EXPECT_EQ(fSite.RequestCount(), 0u);
}

TEST_F(LocalAnswer, ContentTypeByExtension) {
  struct {
    std::string name, typeLine;
  } cases[] = {
      {"images/b.JPG", "Content-Type: image/jpeg\r\n"},
      {"images/c.jpeg", "Content-Type: image/jpeg\r\n"},
      {"images/d.png", ""},
      {"images/e.swf", "Content-Type: application/x-shockwave-flash\r\n"},
      {"info/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(c.name, "xyz");
    EXPECT_EQ(HeadWithoutDate(Get(Url(c.name))),
              "HTTP/1.1 200 OK\r\nServer: localproxy\r\n" + c.typeLine +
                  "Content-Length: 3\r\nLast-Modified: Fri, 4 Feb 2011 09:00:00 +0300\r\n"
                  "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(LocalAnswer, IfModifiedSinceWithinTwoSecondsGives304) {
  PutFile("images/m.gif", "12345");
  const std::string notModified =
      "HTTP/1.1 304 Not Modified\r\nServer: localproxy\r\n"
      "Last-Modified: Fri, 4 Feb 2011 09:00:00 +0300\r\nConnection: close\r\n\r\n";
  struct {
    std::string since;
    bool notModified;
  } cases[] = {
      {"Fri, 04 Feb 2011 06:00:00 GMT", true},
      {"Fri, 04 Feb 2011 06:00:01 GMT; length=3471", true},
      {"Fri, 04 Feb 2011 05:59:59 GMT", true},
      {"Fri, 04 Feb 2011 09:00:01 +0300", true},
      {"Fri, 04 Feb 2011 06:00:03 GMT", false},
      {"Fri, 04 Feb 2011 09:00:00 GMT", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    std::string body;
    std::string head =
        HeadWithoutDate(Get(Url("images/m.gif"), "If-Modified-Since: " + c.since + "\r\n"), &body);
    if (c.notModified) {
      EXPECT_EQ(head, notModified);
      EXPECT_EQ(body, "");
    } else {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      EXPECT_EQ(body, "12345");
    }
  }
}

TEST_F(LocalAnswer, OneByteRangeGets206AndHeadAndHttp10Close) {
  PutFile("images/r.gif", "0123456789");
  const std::string lastModified = "Fri, 4 Feb 2011 09:00:00 +0300";
  struct {
    std::string extra;  // the request's header lines
    std::string status, contentRange, body;
  } cases[] = {
      {"Range: bytes=2-4\r\n", "206 Partial Content", "bytes 2-4/10", "234"},
      {"Range: bytes=7-\r\n", "206 Partial Content", "bytes 7-9/10", "789"},
      {"Range: bytes=-3\r\n", "206 Partial Content", "bytes 7-9/10", "789"},
      {"Range: bytes=8-100\r\n", "206 Partial Content", "bytes 8-9/10", "89"},
      {"range: BYTES=0-0\r\n", "206 Partial Content", "bytes 0-0/10", "0"},
      {"Range: bytes=10-\r\n", "416 Range Not Satisfiable", "bytes */10", ""},
      // Several ranges, a range of another unit or one that reads backwards: the whole file.
      {"Range: bytes=0-1,4-5\r\n", "200 OK", "", "0123456789"},
      {"Range: items=0-1\r\n", "200 OK", "", "0123456789"},
      {"Range: bytes=5-2\r\n", "200 OK", "", "0123456789"},
      // If-Range with this file's date: the part; with another date (a changed file): the whole.
      {"Range: bytes=2-4\r\nIf-Range: " + lastModified + "\r\n", "206 Partial Content",
       "bytes 2-4/10", "234"},
      {"Range: bytes=2-4\r\nIf-Range: Sat, 5 Feb 2011 09:00:00 +0300\r\n", "200 OK", "",
       "0123456789"},
      {"Range: bytes=2-4\r\nIf-Range: \"etag\"\r\n", "200 OK", "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string body;
    const std::string head = HeadWithoutDate(Get(Url("images/r.gif"), c.extra), &body);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status + "\r\n")) << head;
    if (c.contentRange.empty())
      EXPECT_EQ(head.find("Content-Range"), std::string::npos);
    else
      EXPECT_NE(head.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(body, c.body);
  }

  // An HTTP/1.0 client asking for keep-alive: the proxy does not keep it, and says so.
  std::string body;
  std::string head = HeadWithoutDate(
      Get(Url("images/r.gif"), "Proxy-Connection: keep-alive\r\n", "HTTP/1.0"), &body);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(body, "0123456789");

  // HEAD: the same head, no body, and the connection stays usable.
  TTCPBlockSocket& c = Client();
  c.SendString("HEAD " + Url("images/r.gif") + " HTTP/1.1\r\n\r\n");
  head = HeadWithoutDate(ReadAnswer(c, 3000, true));
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_FALSE(c.CanRead(200));  // nothing follows the head
  c.SendString("GET " + Url("images/r.gif") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string second = ReadAll(c);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  HeadWithoutDate(second, &body);
  EXPECT_EQ(body, "0123456789");
}

TEST_F(LocalAnswer, ScriptsAndForeignPathsAreRelayed) {
  for (const char* name : {"images/x.php", "images/y.js", "secret.txt", "images/z.gif"})
    PutFile(name, "LOCAL");
  fSite.SetHandler([](const TRecordedRequest&) {
    TScriptedAnswer a;
    a.Bytes = HttpAnswer("200 OK", "SITE");
    return a;
  });
  struct {
    std::string request;  // the URI as the browser sends it
    std::string body;
  } cases[] = {
      {Url("images/x.php?a=1"), "SITE"},
      {Url("images/x.php"), "SITE"},
      {Url("images/y.js?v=2"), "SITE"},
      {Url("images/z.gif"), "LOCAL"},
      {Url("ima"), "LOCAL"},  // shorter than the package prefix: still local
      // Paths that climb out of the mirror folder go to the site, not to the disk.
      {Url("images/..%2F..%2FVelmC2.ini"), "SITE"},
      {Url("images/../../VelmC2.ini"), "SITE"},
      // Paths whose decoding would move a boundary are not the mirror's to answer.
      {Url("images/%2e%2e/secret.txt"), "SITE"},
      {Url("images/z.gif%3Fx"), "SITE"},
      {Url("images%2Fz.gif"), "SITE"},
      {Url("images/z.gif%23x"), "SITE"},
      {Url("images\\z.gif"), "SITE"},
      {Url("images//z.gif"), "SITE"},
      {Url("images/./z.gif"), "SITE"},
      {Url("images/%7a.gif"), "LOCAL"},  // an escape of a plain letter is the same name
      {Url("images/a%00.gif"), "SITE"},
  };
  PutFile("ima", "LOCAL");
  test::WriteWholeFile(fFolder->Path("VelmC2.ini"), "[Main]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string body;
    HeadWithoutDate(Get(c.request), &body);
    EXPECT_EQ(body, c.body);
  }
  // Nothing was stored for the relayed paths.
  EXPECT_EQ(test::ReadWholeFile(fFolder->Path("VelmC2.ini")), "[Main]\n");
}

TEST_F(LocalAnswer, MissingFileIsFetchedRelayedStoredAndDated) {
  const std::string gif = Bytes(3000, 'N');
  fSite.SetAnswer("/images/new.gif", HttpAnswer("200 OK", gif, {"Content-Type: image/gif"}));
  fSite.SetAnswer("/pub/filelist.php?name=images/new.gif",
                  HttpAnswer("200 OK", "list\nimages/new.gif\t2010.03.04 05-06-07\n"));
  std::string first = Get(Url("images/new.gif"), "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(first, Closing(HttpAnswer("200 OK", gif, {"Content-Type: image/gif"})));
  EXPECT_EQ(test::ReadWholeFile(Pub("images/new.gif")), gif);
  // The site's date is asked beside the workers and comes soon after.
  ASSERT_TRUE(SingleFileUpdater->WaitDateQueries(5000));
  EXPECT_NEAR(GetFileDate(Pub("images/new.gif")), EncodeDateTime(2010, 3, 4, 5, 6, 7), kOneSecond);
  ASSERT_GE(fSite.RequestCount(), 2u);
  // The site was asked for the body unencoded.
  EXPECT_FALSE(fSite.Requests()[0].HasHeader("Accept-Encoding"));

  // From now on the folder answers.
  size_t asked = fSite.RequestCount();
  std::string body;
  std::string head = HeadWithoutDate(Get(Url("images/new.gif")), &body);
  EXPECT_NE(head.find("Server: localproxy"), std::string::npos);
  EXPECT_NE(head.find("Last-Modified: Thu, 4 Mar 2010 05:06:07 +0300"), std::string::npos);
  EXPECT_EQ(body, gif);
  EXPECT_EQ(fSite.RequestCount(), asked);
}

TEST_F(LocalAnswer, ASlowDateQueryHoldsNoWorkerAndNoAnswer) {
  fSite.SetAnswer("/images/late.gif", HttpAnswer("200 OK", "LATE"));
  TScriptedAnswer slowQuery;
  slowQuery.Bytes = HttpAnswer("200 OK", "list\nimages/late.gif\t2010.03.04 05-06-07\n");
  slowQuery.DelayMs = 1500;
  fSite.SetAnswer("/pub/filelist.php?name=images/late.gif", slowQuery);
  PutFile("images/here.gif", "HERE");
  // The miss is answered and stored while the site still thinks about the file's date; no
  // worker waits for it, and the mirror answers meanwhile.
  EXPECT_EQ(Get(Url("images/late.gif")), Closing(HttpAnswer("200 OK", "LATE")));
  EXPECT_EQ(test::ReadWholeFile(Pub("images/late.gif")), "LATE");
  EXPECT_FALSE(SingleFileUpdater->WaitDateQueries(0)) << "the query was over before the answer";
  for (int i = 0; i < 250 && LocalProxyService()->BusyWorkers() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(LocalProxyService()->BusyWorkers(), 0);
  std::string body;
  HeadWithoutDate(Get(Url("images/here.gif")), &body);
  EXPECT_EQ(body, "HERE");
  // Then the date comes.
  ASSERT_TRUE(SingleFileUpdater->WaitDateQueries(10000));
  EXPECT_NEAR(GetFileDate(Pub("images/late.gif")), EncodeDateTime(2010, 3, 4, 5, 6, 7), kOneSecond);
}

TEST_F(LocalAnswer, FailedOrEncodedFetchesAreRelayedButNotStored) {
  fSite.SetAnswer("/images/gone.gif", HttpAnswer("404 Not Found", "no such file"));
  TScriptedAnswer gzipped;
  gzipped.Bytes = HttpAnswer("200 OK", "\x1f\x8b-not-really", {"Content-Encoding: gzip"});
  fSite.SetAnswer("/images/enc.gif", gzipped);
  TScriptedAnswer cut;
  cut.Bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  cut.CloseAfter = true;
  fSite.SetAnswer("/images/cut.gif", cut);

  EXPECT_EQ(Get(Url("images/gone.gif")), Closing(HttpAnswer("404 Not Found", "no such file")));
  EXPECT_EQ(Get(Url("images/gone.gif")), Closing(HttpAnswer("404 Not Found", "no such file")));
  EXPECT_EQ(Get(Url("images/enc.gif")), Closing(gzipped.Bytes));
  // A chunked body that breaks off before its last chunk is relayed as far as it came.
  EXPECT_EQ(Get(Url("images/cut.gif")), Closing(cut.Bytes));
  for (const char* name : {"images/gone.gif", "images/enc.gif", "images/cut.gif"})
    EXPECT_FALSE(FileExists(Pub(name))) << name;
  EXPECT_EQ(fSite.RequestCount(), 4u);  // every miss went to the site; no one-file query
}

TEST_F(LocalAnswer, VersionedFilesAreRefreshedOnceWhileFilesAreNotUpdated) {
  PutFile("images/map.swf", "OLD");
  fSite.SetAnswer("/images/map.swf?v=7", HttpAnswer("200 OK", "NEW"));
  fSite.SetAnswer("/pub/filelist.php?name=images/map.swf",
                  HttpAnswer("200 OK", "list\nimages/map.swf\t2011.01.02 03-04-05\n"));

  // After a whole update reached the site, the folder answers at once.
  std::string body;
  HeadWithoutDate(Get(Url("images/map.swf?v=7")), &body);
  EXPECT_EQ(body, "OLD");
  EXPECT_EQ(fSite.RequestCount(), 0u);

  // While no update has reached the site, the first versioned request goes there ...
  FilesUpdated = false;
  EXPECT_EQ(Get(Url("images/map.swf?v=7")), Closing(HttpAnswer("200 OK", "NEW")));
  EXPECT_EQ(test::ReadWholeFile(Pub("images/map.swf")), "NEW");
  ASSERT_TRUE(SingleFileUpdater->WaitDateQueries(5000));
  EXPECT_NEAR(GetFileDate(Pub("images/map.swf")), EncodeDateTime(2011, 1, 2, 3, 4, 5), kOneSecond);
  size_t asked = fSite.RequestCount();
  // ... and once the site's date is on the file, the folder answers again.
  std::string head = HeadWithoutDate(Get(Url("images/map.swf?v=7")), &body);
  EXPECT_EQ(body, "NEW");
  EXPECT_NE(head.find("Server: localproxy"), std::string::npos);
  EXPECT_EQ(fSite.RequestCount(), asked);
  // Without a query string the file is taken as it is.
  PutFile("images/plain.swf", "PLAIN");
  HeadWithoutDate(Get(Url("images/plain.swf")), &body);
  EXPECT_EQ(body, "PLAIN");
}

TEST_F(LocalAnswer, VersionedFileComesFromTheMirrorWhenTheSiteIsAway) {
  FilesUpdated = false;  // the start-up update did not reach the site
  PutFile("images/tile.gif", "MIRROR");
  const std::string url = Url("images/tile.gif?v=2301");
  const TRawAnswer unavailable{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\ngone"};
  TRawUpstream gateway({unavailable, unavailable, unavailable});
  // The proxy's question of the scheme, the refusal, and the same refusal to the proxy's own
  // check of the login.
  const TRawAnswer refusal{
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n"};
  TRawUpstream refusing({refusal, refusal, refusal});
  fSite.Stop();
  struct {
    const char* Name;
    TTransportSettings Settings;
  } cases[] = {
      {"site down", {}},
      {"proxy down", {true, "127.0.0.1", UnusedPort(), false, "", ""}},
      {"proxy cannot reach the site", {true, "127.0.0.1", gateway.Port(), false, "", ""}},
      {"proxy refuses the login", {true, "127.0.0.1", refusing.Port(), true, "u", "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetTransportSettings(c.Settings);
    std::string body;
    EXPECT_EQ(HeadWithoutDate(Get(url), &body),
              "HTTP/1.1 200 OK\r\nServer: localproxy\r\nContent-Type: image/gif\r\n"
              "Content-Length: 6\r\nLast-Modified: Fri, 4 Feb 2011 09:00:00 +0300\r\n"
              "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body, "MIRROR");
    // The browser's own copy is still current: 304, on a connection that stays open.
    TTCPBlockSocket& c2 = Client();
    c2.SendString("GET " + url +
                  " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                  "If-Modified-Since: Fri, 04 Feb 2011 06:00:00 GMT\r\n\r\n");
    EXPECT_TRUE(ReadAnswer(c2).starts_with("HTTP/1.1 304 Not Modified\r\n"));
    c2.SendString("GET " + url + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_TRUE(ReadAnswer(c2).ends_with("MIRROR"));
  }
  // Without a copy in the mirror the failure is the browser's to see.
  SetTransportSettings({});
  EXPECT_NE(Get(Url("images/none.gif?v=1")).find("Unable to connect with: "), std::string::npos);
  EXPECT_FALSE(FileExists(Pub("images/none.gif")));
}

TEST_F(LocalAnswer, StoreFailureEndsTheConnectionAndReachesTheProxyLogAfterTheStop) {
  std::atomic<int> beeps{0};
  TBeepHandler old = SetBeepHandler([&](int, int) { ++beeps; });
  // "blocker" is a file, so nothing can be stored below it.
  PutFile("images/blocker", "file");
  TScriptedAnswer slow;
  slow.Bytes = HttpAnswer("200 OK", "BODY");
  slow.DelayMs = 1500;
  fSite.SetAnswer("/images/blocker/x.gif", slow);
  TTCPBlockSocket& c = Client();
  c.SendString("GET " + Url("images/blocker/x.gif") + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(fSite.WaitForRequests(1));
  // The proxy stops while the worker still waits for the site; its late error line must go to
  // a live log.
  StopLocalProxy();
  EXPECT_EQ(ReadAll(c, 5000), HttpAnswer("200 OK", "BODY"));
  std::string log;
  for (int i = 0; i < 200 && log.find("Exception") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (FileExists(fFolder->Path("LocalProxy.log")))
      log = test::ReadWholeFile(fFolder->Path("LocalProxy.log"));
  }
  EXPECT_TRUE(log.starts_with("Error: ")) << log;
  EXPECT_NE(log.find("Exception in THttpProxyThread.Execute: "), std::string::npos) << log;
  EXPECT_EQ(beeps, 1);
  SetBeepHandler(old);
}

TEST_F(LocalAnswer, ClosingAfterALargeAnswerLosesNoBytes) {
  // The connection closes right after the send; a slow reader must still get every byte.
  const std::string big = Bytes(8 << 20, 'L');
  PutFile("images/big.swf", big);
  TTCPBlockSocket& c = Client();
  c.SendString("GET " + Url("images/big.swf") + " HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string body;
  HeadWithoutDate(ReadAll(c), &body);
  EXPECT_EQ(body.size(), big.size());
  EXPECT_TRUE(body == big);
}

TEST_F(LocalAnswer, TwentyBrowsersMissingTenFilesGetThemAllAndTheSiteSendsEachOnce) {
  constexpr int kFiles = 10, kBrowsers = 20;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "images/miss" + std::to_string(i) + ".gif";
    TScriptedAnswer slow{HttpAnswer("200 OK", Bytes(2000 + i, 'a' + i)), false, false, 300};
    fSite.SetAnswer("/" + name, slow);
    fSite.SetAnswer("/pub/filelist.php?name=" + name,
                    HttpAnswer("200 OK", "list\n" + name + "\t2010.03.04 05-06-07\n"));
  }
  std::vector<TTCPBlockSocket*> browsers;
  for (int b = 0; b < kBrowsers; ++b) browsers.push_back(&Client());
  std::vector<std::string> bodies(kBrowsers);
  std::vector<std::thread> threads;
  for (int b = 0; b < kBrowsers; ++b) {
    threads.emplace_back([&, b] {
      browsers[b]->SendString("GET " + Url("images/miss" + std::to_string(b % kFiles) + ".gif") +
                              " HTTP/1.1\r\n\r\n");
      HeadWithoutDate(ReadAnswer(*browsers[b], 10000), &bodies[b]);
    });
  }
  for (auto& t : threads) t.join();
  // The fetchers ask for the dates after their browsers have the files.
  for (int i = 0; i < 500 && ClaimedMisses() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ClaimedMisses(), 0u);
  ASSERT_TRUE(SingleFileUpdater->WaitDateQueries(10000));

  for (int b = 0; b < kBrowsers; ++b)
    EXPECT_EQ(bodies[b], Bytes(2000 + b % kFiles, 'a' + b % kFiles)) << "browser " << b;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "images/miss" + std::to_string(i) + ".gif";
    size_t fetched = 0, queried = 0;
    for (const auto& r : fSite.Requests()) {
      fetched += r.Target == "/" + name;
      queried += r.Target == "/pub/filelist.php?name=" + name;
    }
    EXPECT_EQ(fetched, 1u) << name;
    EXPECT_EQ(queried, 1u) << name;
    EXPECT_NEAR(GetFileDate(Pub(name)), EncodeDateTime(2010, 3, 4, 5, 6, 7), kOneSecond) << name;
  }
}

TEST_F(LocalAnswer, OnlySafeRequestsWithoutABodyComeFromTheMirror) {
  PutFile("images/m.gif", "LOCAL");
  fSite.SetHandler([](const TRecordedRequest&) {
    TScriptedAnswer a;
    a.Bytes = HttpAnswer("200 OK", "SITE");
    return a;
  });
  // A page's body that is itself a request, for another host: it must reach the site as the
  // body it is, never be read by the proxy as the next request.
  TRawUpstream other({{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nPLANTED"}});
  const std::string smuggled = "GET " + other.Url("/planted") + " HTTP/1.1\r\n\r\n";
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "GET"}) {
    SCOPED_TRACE(method);
    TTCPBlockSocket& c = Client();
    c.SendString(std::string(method) + " " + Url("images/m.gif") + " HTTP/1.1\r\nContent-Length: " +
                 std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    std::string body;
    HeadWithoutDate(ReadAnswer(c), &body);
    EXPECT_EQ(body, "SITE");
    // The kept-alive connection serves the next request as itself.
    c.SendString("GET " + Url("images/m.gif") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    HeadWithoutDate(ReadAll(c), &body);
    EXPECT_EQ(body, "LOCAL");
  }
  EXPECT_EQ(other.Heads(), 0);
  EXPECT_EQ(test::ReadWholeFile(Pub("images/m.gif")), "LOCAL");
  ASSERT_EQ(fSite.RequestCount(), 5u);
  EXPECT_EQ(fSite.Requests()[0].Body, smuggled);
}

TEST_F(LocalAnswer, AMissAskedWithARangeIsFetchedWholeAndStoredOnlyWhole) {
  const std::string gif = Bytes(422, 'R');
  fSite.SetAnswer("/images/part.gif", HttpAnswer("200 OK", gif, {"Content-Type: image/gif"}));
  fSite.SetAnswer("/pub/filelist.php?name=images/part.gif",
                  HttpAnswer("200 OK", "list\nimages/part.gif\t2010.03.04 05-06-07\n"));
  // The browser asks for ten bytes of a file the mirror lacks: the site is asked for the whole
  // file, the browser gets it whole (a 200 serves a range request), and it is stored.
  std::string body;
  const std::string head = HeadWithoutDate(
      Get(Url("images/part.gif"), "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n"), &body);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(body, gif);
  ASSERT_GE(fSite.RequestCount(), 1u);
  EXPECT_FALSE(fSite.Requests()[0].HasHeader("Range"));
  EXPECT_FALSE(fSite.Requests()[0].HasHeader("If-Range"));
  EXPECT_EQ(test::ReadWholeFile(Pub("images/part.gif")), gif);
  // From now on the mirror answers the range itself.
  const std::string part =
      HeadWithoutDate(Get(Url("images/part.gif"), "Range: bytes=0-9\r\n"), &body);
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
  EXPECT_EQ(body, gif.substr(0, 10));

  // A site that answers a part anyway (206): relayed, never stored as the file.
  TScriptedAnswer partial;
  partial.Bytes =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/422\r\n"
      "Content-Length: 10\r\n\r\n" +
      gif.substr(0, 10);
  fSite.SetAnswer("/images/part2.gif", partial);
  EXPECT_EQ(Get(Url("images/part2.gif"), "Range: bytes=0-9\r\n"), Closing(partial.Bytes));
  EXPECT_FALSE(FileExists(Pub("images/part2.gif")));
}
