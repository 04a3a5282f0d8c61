/*
 * Takes the oldest OpenSSL error on this thread as text (at most 255 characters) and discards the
 * rest.
 */
#include "platform/OpenSslError.h"

#include <openssl/err.h>

namespace velm {

std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace velm
