// The two kinds of TLS context the program uses: the local proxy's server side for the game
// site, with the installation's identity, and the client side towards real sites, which
// verifies every certificate against the system's trust store.
#pragma once

#include <string>

#include "tls/LocalIdentity.h"

namespace velm {

// TLS 1.2 and later, HTTP/1.1 only (no ALPN is offered or chosen), the identity's leaf with its
// authority as the chain. nullptr when OpenSSL refuses (why says so).
TSslContextPtr MakeLocalServerContext(const TLocalIdentity& identity, std::string* why);

// The context for connections to sites: TLS 1.2 and later, peer verification always on, trust
// from the system's store. Made once; shared by every connection (OpenSSL contexts may be).
// nullptr when the store cannot be loaded.
SSL_CTX* SiteClientContext();

// Tests only: the sites' certificates are verified against the authorities of this PEM file
// alone instead of the system's store (a test site's own authority); "" returns to the system's
// store. No setting, variable or argument of the programs reaches this.
void SetSiteTrustForTests(const std::string& pemFile);
// The file SetSiteTrustForTests set ("" for the system's store), for the HTTP loader's own TLS.
std::string SiteTrustFileForTests();

}  // namespace velm
