// The relay's TLS towards the site: an https address is fetched over TLS verified for its host
// against the system's trust store, never over a connection that did not verify.
#include "common/Debug.h"
#include "net/NetTrouble.h"
#include "platform/Encoding.h"
#include "proxy/UpstreamRelay.h"
#include "tls/TlsContexts.h"

namespace velm {

bool TUpstreamRelay::WantsTlsUpstream() const {
  return SameText(fEx->request.prot, "https");
}

bool TUpstreamRelay::ProxyReadsRequests() const {
  return fEx->request.transport.UseProxy && !WantsTlsUpstream();
}

bool TUpstreamRelay::SecureUpstream(bool* away) {
  if (!WantsTlsUpstream()) return true;
  if (querySock->StartTlsClient(SiteClientContext(), fEx->request.host, fWaits.ConnectMs))
    return true;
  TNetTrouble trouble = RelayTrouble(TNetFailure::SiteNotTrusted);
  trouble.Cause = SiteClientContext() ? querySock->TlsFailure() : "no trust store";
  querySock->CloseSocket();
  ReportRelayTrouble(trouble);
  if (away) {
    *away = true;
    return false;
  }
  SendTroublePage(trouble, 502);
  return false;
}

}  // namespace velm
