// The installation's own TLS identity for the game site's host, with which the local proxy
// answers the site's secure connections itself: a local authority whose X.509 name constraints
// permit that host alone (any other name, any subdomain, any address of another kind is refused
// by every verifier that honours them), and the site's certificate signed by it. Both keys are
// ECDSA P-256, made on this machine, and kept in one file of the data folder (mode 0600),
// written whole or not at all. A file for another host, damaged, too wide open or near its end
// is made anew; a leaf alone is remade under an authority that still fits.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "tls/TlsHandles.h"

namespace velm {

// The identity's file in the data folder.
inline constexpr const char* kLocalTlsFileName = "local-tls.pem";
// The authority lives ten years: a player who imported it into another browser keeps it.
inline constexpr int kLocalAuthorityDays = 3650;
// The site's certificate lives 397 days, the most browsers accept of any certificate.
inline constexpr int kLocalLeafDays = 397;
// A certificate that ends within this many days is made anew at the start.
inline constexpr int kLocalRenewDays = 30;
// The identity's file is four PEM blocks of a few hundred bytes each; anything larger is no file
// of ours and is not read whole.
inline constexpr long kMaxLocalTlsFileBytes = 64 * 1024;

class TLocalIdentity {
 public:
  // How the identity came about at this start.
  enum class TOrigin { Loaded, LeafRemade, Made };

  // The identity for host (a DNS name, or an IPv4 or IPv6 address, without port or brackets)
  // from folder's file, or made anew and written there. nullptr when none can be made or
  // written; why then says so.
  static std::unique_ptr<TLocalIdentity> LoadOrMake(const std::string& folder,
                                                    const std::string& host, std::string* why);

  const std::string& Host() const { return fHost; }
  TOrigin Origin() const { return fOrigin; }
  X509* Authority() const { return fAuthority.get(); }
  EVP_PKEY* AuthorityKey() const { return fAuthorityKey.get(); }
  X509* Leaf() const { return fLeaf.get(); }
  EVP_PKEY* LeafKey() const { return fLeafKey.get(); }

 private:
  TLocalIdentity() = default;
  // The file's four blocks into the fields; false when any is missing or the keys are not the
  // certificates' own.
  bool Parse(const std::string& pem);
  // The authority is ours for this host: self-signed, P-256, constrained exactly to the host,
  // and valid past the renewal margin at now.
  bool AuthorityFits(time_t now) const;
  // The leaf verifies for the host against the authority past the renewal margin at now.
  bool LeafFits(time_t now) const;
  std::string Pem() const;

  std::string fHost;
  TOrigin fOrigin = TOrigin::Loaded;
  TX509Ptr fAuthority, fLeaf;
  TKeyPtr fAuthorityKey, fLeafKey;
};

// A new ECDSA P-256 key.
TKeyPtr NewLocalKey();
// A certificate for the host signed by the authority's key (the leaf the identity holds, or, in
// tests, one for another name to show that the authority cannot speak for it). host is a DNS
// name or an IP address; the certificate names it in its subject alternative name only.
TX509Ptr SignLocalLeaf(X509* authority, EVP_PKEY* authorityKey, EVP_PKEY* leafKey,
                       const std::string& host, time_t now, int days);
// Verifies leaf for host against the authority alone, at the given time; X509_V_OK or OpenSSL's
// verification error.
int VerifyLocalLeaf(X509* authority, X509* leaf, const std::string& host, time_t at);

}  // namespace velm
