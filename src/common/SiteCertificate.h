// The one certificate error the embedded browser accepts: the certificate the local proxy
// answers the https game site with (the installation's own, signed by a local authority that
// can speak for the site's host alone), shown for an address of the game site itself. The proxy
// sets it while it answers the site's secure connections; the browser asks here.
#pragma once

#include <string>

namespace velm {

// The certificate in DER; "" while the proxy does not answer the site's secure connections.
void SetLocalSiteCertificate(std::string der);
std::string LocalSiteCertificate();

// Whether a certificate error for url, whose chain starts with the certificate leafDer, is the
// local proxy's own for the game site: the address's scheme, host and port are the site
// root's (https), and the certificate is byte for byte the one the proxy answers with. Any
// other certificate error is refused.
bool AcceptsSiteCertificate(const std::string& url, const std::string& leafDer);

}  // namespace velm
