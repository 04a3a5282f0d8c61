#include "support/TlsSite.h"

#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "platform/TCPBlockSocket.h"
#include "tls/TlsContexts.h"

namespace velm::test {
namespace {

// kWaitMs caps the handshake and each send; kPollMs bounds each readiness wait, so fStop is seen
// at least that often.
constexpr int kWaitMs = 5000;
constexpr int kPollMs = 20;

}  // namespace

TTestAuthority::TTestAuthority() {
  char tmpl[] = "/tmp/velm-test-authority-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the folder's real name.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no folder for the test authority");
  fDir = tmpl;
  std::string why;
  fIdentity = TLocalIdentity::LoadOrMake(fDir, "127.0.0.1", &why);
  if (!fIdentity) throw std::runtime_error("test authority: " + why);
  fAuthorityFile = fDir + "/authority.pem";
  BIO* bio = BIO_new_file(fAuthorityFile.c_str(), "w");
  if (!bio || !PEM_write_bio_X509(bio, fIdentity->Authority()))
    throw std::runtime_error("cannot write the test authority");
  BIO_free(bio);
}

TTestAuthority::~TTestAuthority() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the folder is already gone.
  std::filesystem::remove_all(fDir, ec);
}

TSslContextPtr TTestAuthority::ClientContext() const {
  TSslContextPtr context(SSL_CTX_new(TLS_client_method()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), fIdentity->Authority());
  // With SSL_VERIFY_PEER and a store holding only this authority, a handshake with any other
  // server certificate fails.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

TTlsSite::TTlsSite(const TTestAuthority& authority, int backendPort)
    : fContext(MakeLocalServerContext(authority.Identity(), nullptr)), fBackendPort(backendPort) {
  StartAccepting([this](int fd) { return std::function<void()>([this, fd] { Serve(fd); }); });
}

TTlsSite::~TTlsSite() {
  StopServing();
}

std::string TTlsSite::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(Port()) + path;
}

void TTlsSite::Serve(int fd) {
  TTCPBlockSocket front, back;
  front.SetSocket(fd);
  front.SendTimeout = back.SendTimeout = kWaitMs;
  // A failed handshake drops the connection without counting it, so fHandshakes counts successes
  // only.
  if (!front.StartTlsServer(fContext.get(), kWaitMs)) return;
  ++fHandshakes;
  // A failed connect is not checked here; the loop condition sees it in LastError and ends at
  // once.
  back.Connect("127.0.0.1", std::to_string(fBackendPort));
  char piece[16384];
  while (!fStop && back.LastError() == 0) {
    bool frontReady = false, backReady = false;
    // A timeout returns false; continuing rechecks fStop and the backend's error.
    if (!TTCPBlockSocket::CanReadEither(front, back, kPollMs, frontReady, backReady)) continue;
    // One pass relays each ready side to the other. A read of 0 or a read error ends the
    // connection, and a negative count without an error sends nothing.
    for (auto [from, to, ready] :
         {std::tuple{&front, &back, frontReady}, std::tuple{&back, &front, backReady}}) {
      if (!ready) continue;
      const ssize_t n = from->RecvSome(piece, sizeof piece);
      if (n == 0 || from->LastError() != 0) return;
      if (n > 0) to->SendBuffer(piece, static_cast<size_t>(n));
      if (to->LastError() != 0) return;
    }
  }
}

}  // namespace velm::test
