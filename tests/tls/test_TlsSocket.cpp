// The proxy's socket carrying TLS on an open connection: both sides of a real handshake on
// loopback, the line, block and time-out behaviour over TLS records, the copies that stand in
// for sendfile and splice, and a client that refuses a server its trust does not vouch for.
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>

#include "platform/TCPBlockSocket.h"
#include "support/TestFolder.h"
#include "tls/LocalIdentity.h"
#include "tls/TlsContexts.h"

using namespace velm;

namespace {

constexpr int kWaitMs = 5000;

// A server identity for host, made in a folder of its own, and a client context that trusts
// its authority alone.
struct TTlsPeers {
  test::TTestProgramFolder folder;
  std::unique_ptr<TLocalIdentity> identity;
  TSslContextPtr server, client;
  explicit TTlsPeers(const std::string& host) {
    std::string why;
    identity = TLocalIdentity::LoadOrMake(folder.Dir(), host, &why);
    EXPECT_TRUE(identity) << why;
    server = MakeLocalServerContext(*identity, &why);
    client.reset(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), identity->Authority());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  }
};

// A connected pair on loopback; Handshake runs both sides at once.
struct TSocketPair {
  TTCPBlockSocket listener, client, server;
  TSocketPair() {
    listener.Bind("127.0.0.1", "0");
    listener.Listen();
    client.Connect("127.0.0.1", std::to_string(listener.GetLocalPort()));
    server.SetSocket(listener.Accept());
    for (TTCPBlockSocket* s : {&client, &server}) {
      s->ConvertLineEnd = true;
      s->SendTimeout = kWaitMs;
    }
  }
  // The server's result; the client's is in its LastError and TlsFailure.
  bool Handshake(SSL_CTX* serverContext, SSL_CTX* clientContext, const std::string& host) {
    auto serverSide = std::async(std::launch::async,
                                 [&] { return server.StartTlsServer(serverContext, kWaitMs); });
    client.StartTlsClient(clientContext, host, kWaitMs);
    return serverSide.get();
  }
};

}  // namespace

TEST(TlsSocket, LinesBlocksLimitsAndTimeOutsHoldOverTls) {
  TTlsPeers peers("127.0.0.1");
  TSocketPair p;
  ASSERT_TRUE(p.Handshake(peers.server.get(), peers.client.get(), "127.0.0.1"));
  ASSERT_EQ(p.client.LastError(), 0) << p.client.TlsFailure();
  ASSERT_TRUE(p.client.IsTls());
  ASSERT_TRUE(p.server.IsTls());

  // Lines and an exact block larger than several TLS records, both ways.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto sent = std::async(std::launch::async, [&] {
    p.client.SendString("GET / HTTP/1.1\r\nHost: h\n\r\n" + big);
    return p.client.LastError();
  });
  EXPECT_EQ(p.server.RecvString(kWaitMs), "GET / HTTP/1.1");
  EXPECT_EQ(p.server.RecvString(kWaitMs), "Host: h");
  EXPECT_EQ(p.server.RecvString(kWaitMs), "");
  EXPECT_EQ(p.server.RecvBufferStr(big.size(), kWaitMs), big);
  EXPECT_EQ(sent.get(), 0);

  // A file goes by copy, from an offset.
  char name[] = "/tmp/velm-tls-file-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  auto fileSent = std::async(std::launch::async, [&] {
    p.server.SendFile(fd, big.size() - 1000, 1000);
    return p.server.LastError();
  });
  EXPECT_EQ(p.client.RecvBufferStr(big.size() - 1000, kWaitMs), big.substr(1000));
  EXPECT_EQ(fileSent.get(), 0);
  close(fd);
  unlink(name);

  // A line over the limit, a silent peer, a peer that closes.
  p.server.MaxLineLength = 10;
  p.client.SendString("0123456789ABCDEF\r\n");
  EXPECT_EQ(p.server.RecvString(kWaitMs), "");
  EXPECT_EQ(p.server.LastError(), kSockErrNoBuffers);
  p.server.MaxLineLength = 0;
  p.server.Consume(p.server.LineBufferSize());
  EXPECT_FALSE(p.server.CanRead(50));
  EXPECT_EQ(p.server.RecvPacket(100), "");
  EXPECT_EQ(p.server.LastError(), kSockErrTimedOut);
  p.client.CloseSocket();
  EXPECT_EQ(p.server.RecvString(kWaitMs), "");
  EXPECT_EQ(p.server.LastError(), kSockErrConnReset);
}

TEST(TlsSocket, SpliceFromTlsToAPlainSocketCopiesThroughTheProcess) {
  TTlsPeers peers("127.0.0.1");
  TSocketPair tls, plain;
  ASSERT_TRUE(tls.Handshake(peers.server.get(), peers.client.get(), "127.0.0.1"));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const std::string body(100000, 'b');
  auto sent = std::async(std::launch::async, [&] { tls.client.SendString(body); });
  size_t moved = 0;
  while (moved < body.size()) {
    const ssize_t n = tls.server.SpliceTo(plain.server, pipeFds, 65536);
    if (n > 0) {
      moved += static_cast<size_t>(n);
      continue;
    }
    ASSERT_EQ(tls.server.LastError(), 0);
    ASSERT_TRUE(tls.server.CanRead(kWaitMs));
  }
  sent.get();
  EXPECT_EQ(plain.client.RecvBufferStr(body.size(), kWaitMs), body);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(TlsSocket, AClientRefusesAServerItsTrustDoesNotVouchFor) {
  TTlsPeers site("velmara.example");
  TTlsPeers stranger("velmara.example");
  struct TCase {
    const char* what;
    SSL_CTX* server;
    SSL_CTX* client;
    std::string host;
    std::string cause;
  } cases[] = {
      {"another name", site.server.get(), site.client.get(), "other.example",
       "certificate verify failed: hostname mismatch"},
      {"another authority", stranger.server.get(), site.client.get(), "velmara.example",
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"the system's store", site.server.get(), SiteClientContext(), "velmara.example",
       "certificate verify failed: self-signed certificate in certificate chain"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TSocketPair p;
    p.Handshake(c.server, c.client, c.host);
    EXPECT_EQ(p.client.LastError(), kSockErrTls);
    EXPECT_EQ(p.client.TlsFailure(), c.cause);
    EXPECT_FALSE(p.client.IsTls());
  }
  // A server that does not speak TLS at all.
  TSocketPair p;
  p.server.SendString("HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_FALSE(p.client.StartTlsClient(site.client.get(), "velmara.example", kWaitMs));
  EXPECT_NE(p.client.LastError(), 0);
  EXPECT_FALSE(p.client.TlsFailure().empty());
  // Bytes before the handshake belong to no side of it.
  TSocketPair early;
  early.client.SendString("GET");
  ASSERT_TRUE(early.server.CanRead(kWaitMs));
  early.server.ReadWaiting();
  EXPECT_FALSE(early.server.StartTlsServer(site.server.get(), kWaitMs));
  EXPECT_EQ(early.server.TlsFailure(), "bytes came before the TLS handshake");
}
