// OpenSSL's errors as text, for the sockets' TLS and the installation's identity alike.
#pragma once

#include <string>

namespace velm {

// The text of OpenSSL's oldest error on this thread's queue ("" when there is none); the queue
// is emptied.
std::string TakeOpenSslError();

}  // namespace velm
