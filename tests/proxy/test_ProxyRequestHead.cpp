// The request head on its own: ParseRequestHead fills the request record from the head's lines,
// without a socket or a thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/Transport.h"
#include "platform/Encoding.h"
#include "proxy/DateTimeStamp.h"
#include "proxy/ProxyLimits.h"
#include "proxy/ProxyRequest.h"

using namespace velm;

// ParseRequestHead splits the target into prot/host/port/path/para, sets Proxy- lines apart, and
// builds the head that goes upstream: an origin-form request line, the Proxy- lines removed, and
// one Connection line appended from keepAlive.
TEST(ProxyRequestHead, FillsTheRecordAndTheHeadThatGoesUpstream) {
  TProxyRequest r;
  ASSERT_TRUE(ParseRequestHead(
      {"GET http://Site.example:81/a/b?x=1&y HTTP/1.1", "Host: Site.example:81",
       "Proxy-Connection: keep-alive", "Content-Length: 12",
       "If-Modified-Since: Sat, 02 Jan 2010 03:04:05 GMT", "Proxy-Authorization: Basic eA=="},
      TTransportSettings{}, r));
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.uri, "http://Site.example:81/a/b?x=1&y");
  EXPECT_EQ(r.commandProtocol, "HTTP/1.1");
  EXPECT_EQ(r.prot, "http");
  // The host keeps the case it was written in.
  EXPECT_EQ(r.host, "Site.example");
  EXPECT_EQ(r.port, "81");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.para, "x=1&y");
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(r.contentLength, 12);
  EXPECT_EQ(r.ifModifiedSince, ParseHttpDate("Sat, 02 Jan 2010 03:04:05 GMT"));
  EXPECT_EQ(r.proxyHeaders,
            (TTextList{"Proxy-Connection: keep-alive", "Proxy-Authorization: Basic eA=="}));
  EXPECT_EQ(
      r.headers,
      (TTextList{"GET /a/b?x=1&y HTTP/1.1", "Host: Site.example:81", "Content-Length: 12",
                 "If-Modified-Since: Sat, 02 Jan 2010 03:04:05 GMT", "Connection: keep-alive"}));

  // Through an upstream proxy the target is the absolute address with its port.
  TTransportSettings viaProxy;
  // With UseProxy the request line keeps the absolute form and gains the default port 80; an
  // HTTP/1.0 request ends with "Connection: close". The record r is reused, so these expectations
  // also show that the second parse replaces the first.
  viaProxy.UseProxy = true;
  ASSERT_TRUE(
      ParseRequestHead({"GET http://site.example/a HTTP/1.0", "Host: site.example"}, viaProxy, r));
  EXPECT_EQ(r.headers.front(), "GET http://site.example:80/a HTTP/1.0");
  EXPECT_EQ(r.headers.back(), "Connection: close");
  EXPECT_TRUE(r.transport.UseProxy);
}

TEST(ProxyRequestHead, PathsAndRequestsWithoutAProtocol) {
  struct Case {
    TTextList lines;
    std::string path, firstLine;
  } cases[] = {
      // A UTF-8 path of the game site goes upstream in its code page; one it cannot hold stays
      // as it came, and so does every other site's.
      {{"GET http://site.example/%D0%BF%D1%83%D1%82%D1%8C HTTP/1.1"},
       "/%EF%F3%F2%FC",
       "GET /%EF%F3%F2%FC HTTP/1.1"},
      {{"GET http://site.example/%E2%82%AC%F0%9F%98%80 HTTP/1.1"},
       "/%E2%82%AC%F0%9F%98%80",
       "GET /%E2%82%AC%F0%9F%98%80 HTTP/1.1"},
      {{"GET http://other.example/%D0%BF%D1%83%D1%82%D1%8C HTTP/1.1"},
       "/%D0%BF%D1%83%D1%82%D1%8C",
       "GET /%D0%BF%D1%83%D1%82%D1%8C HTTP/1.1"},
      {{"GET http://site.example:8080/%D0%BF HTTP/1.1"}, "/%D0%BF", "GET /%D0%BF HTTP/1.1"},
      // No protocol: no header lines are taken, whatever follows.
      {{"GET /old", "Content-Length: 5"}, "/old", "GET /old "},
      {{"GET http://host"}, "/", "GET / "},
  };
  ::setenv("VELM_SITE_ROOT", "http://site.example/", 1);
  // The site root set before the loop makes site.example the game site, so only its UTF-8 paths
  // are re-encoded; the :8080 case stays as sent.
  for (const Case& c : cases) {
    TProxyRequest r;
    ASSERT_TRUE(ParseRequestHead(c.lines, TTransportSettings{}, r)) << c.lines[0];
    EXPECT_EQ(r.path, c.path) << c.lines[0];
    // Without a protocol the request line upstream ends in a blank after the path, and a bare host
    // gives the path "/".
    EXPECT_EQ(r.headers.front(), c.firstLine) << c.lines[0];
    // Zero even where a Content-Length line follows, because no header line is read without a
    // protocol.
    EXPECT_EQ(r.contentLength, 0) << c.lines[0];
  }
  ::unsetenv("VELM_SITE_ROOT");
}

// A request line plus kProxyMaxHeaderLines header lines is accepted; one more line is refused.
TEST(ProxyRequestHead, HeadsThatAreNoRequest) {
  TTextList many{"GET / HTTP/1.1"};
  for (size_t i = 0; i < kProxyMaxHeaderLines; ++i)
    many.push_back("X-" + std::to_string(i) + ": 1");
  TProxyRequest r;
  EXPECT_TRUE(ParseRequestHead(many, TTransportSettings{}, r));
  many.push_back("X-one-more: 1");
  EXPECT_FALSE(ParseRequestHead(many, TTransportSettings{}, r));
  // Refused request lines: empty, no method, no target, a protocol other than HTTP, and a
  // lower-case "http".
  for (const char* line : {"", " /x HTTP/1.1", "GET", "GET /x FTP/1.0", "GET /x http/1.1"})
    EXPECT_FALSE(ParseRequestHead({line}, TTransportSettings{}, r)) << line;
  EXPECT_FALSE(ParseRequestHead({}, TTransportSettings{}, r));
}

TEST(ProxyRequestHead, AnAddressIsAbsoluteOnlyWithASchemeAtItsStart) {
  struct {
    std::string uri, prot, host, port, path;
  } cases[] = {
      {"http://h.example:81/a", "http", "h.example", "81", "/a"},
      {"svn+ssh://h.example/a", "svn+ssh", "h.example", "80", "/a"},
      {"/a?u=http://127.0.0.1:15220/", "http", "", "80", "/a"},
      {"/x://127.0.0.1:15220/x://127.0.0.1:15220/", "http", "", "80",
       "/x://127.0.0.1:15220/x://127.0.0.1:15220/"},
      {"1x://h.example/a", "http", "1x", "", "//h.example/a"},
      {"h.example:443", "http", "h.example", "443", "/"},
  };
  for (const auto& c : cases) {
    std::string prot, host, port, path, para;
    // para is filled too, but these cases check only the other four parts.
    ParseURL(c.uri, prot, host, port, path, para);
    EXPECT_EQ(prot, c.prot) << c.uri;
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(port, c.port) << c.uri;
    EXPECT_EQ(path, c.path) << c.uri;
  }
}

// A last coding of chunked, matched in any case, sets chunked, drops Content-Length from the
// upstream head, and leaves contentLength 0. A length given beside it turns the keep-alive wish
// into "Connection: close"; an Expect: 100-continue line sets expectContinue and still goes
// upstream.
TEST(ProxyRequestHead, ChunkedBodiesAndTheWishToWaitForContinue) {
  TProxyRequest r;
  ASSERT_TRUE(
      ParseRequestHead({"POST /u HTTP/1.1", "Transfer-Encoding: gzip, Chunked", "Content-Length: 9",
                        "Expect: 100-continue", "Proxy-Connection: keep-alive"},
                       TTransportSettings{}, r));
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.expectContinue);
  EXPECT_EQ(r.contentLength, 0);
  EXPECT_FALSE(r.keepAlive);
  EXPECT_EQ(r.headers, (TTextList{"POST /u HTTP/1.1", "Transfer-Encoding: gzip, Chunked",
                                  "Expect: 100-continue", "Connection: close"}));
  // Without the length, keep-alive holds; parsing into the same record clears expectContinue.
  ASSERT_TRUE(ParseRequestHead(
      {"POST /u HTTP/1.1", "Transfer-Encoding: chunked", "Proxy-Connection: keep-alive"},
      TTransportSettings{}, r));
  EXPECT_TRUE(r.keepAlive);
  EXPECT_FALSE(r.expectContinue);
  // A body whose last coding is not chunked has no known end, so the head is refused.
  for (const char* coding : {"Transfer-Encoding: chunked, gzip", "Transfer-Encoding: gzip"})
    EXPECT_FALSE(ParseRequestHead({"POST /u HTTP/1.1", coding}, TTransportSettings{}, r)) << coding;
}
