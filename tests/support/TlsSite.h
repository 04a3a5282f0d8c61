// An https site for tests: a TLS front on a free loopback port whose certificate comes from a
// test authority of its own (made at start, for 127.0.0.1), passing each connection's requests
// on to a plain recording server behind it. Clients that should trust it are given its
// authority's file (SetSiteTrustForTests) or a context of their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "support/LoopbackListener.h"
#include "tls/LocalIdentity.h"

namespace velm::test {

// A test authority and a certificate for 127.0.0.1 signed by it, in a folder of their own.
class TTestAuthority {
 public:
  TTestAuthority();
  ~TTestAuthority();
  TTestAuthority(const TTestAuthority&) = delete;
  TTestAuthority& operator=(const TTestAuthority&) = delete;
  const TLocalIdentity& Identity() const { return *fIdentity; }
  // The authority's certificate as a PEM file.
  const std::string& AuthorityFile() const { return fAuthorityFile; }
  // A client context that trusts this authority alone.
  TSslContextPtr ClientContext() const;

 private:
  std::string fDir;
  std::string fAuthorityFile;
  std::unique_ptr<TLocalIdentity> fIdentity;
};

class TTlsSite : public TLoopbackPeer {
 public:
  // Fronts the plain server on backendPort with authority's certificate.
  TTlsSite(const TTestAuthority& authority, int backendPort);
  ~TTlsSite();
  // "https://127.0.0.1:PORT" + path.
  std::string HttpsUrl(const std::string& path) const;
  // Handshakes that succeeded.
  int Handshakes() const { return fHandshakes.load(); }

 private:
  void Serve(int fd);
  TSslContextPtr fContext;
  const int fBackendPort;
  std::atomic<int> fHandshakes{0};
};

}  // namespace velm::test
