// Process-wide limits the system sets and the program may raise itself.
#pragma once

namespace velm {

// Raises the soft limit on open descriptors to the hard one: the proxy keeps every browser
// connection that waits for its next request open (and the upstream connection kept for it),
// and the usual soft limit of 1024 would refuse connections long before the system must.
void RaiseDescriptorLimit();

}  // namespace velm
