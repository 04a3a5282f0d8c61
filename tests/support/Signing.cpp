#include "support/Signing.h"

#include <sodium.h>

#include <stdexcept>

namespace velm::test {

const TSigningKey& BuildSigningKey() {
  static const TSigningKey key = [] {
    TSigningKey loaded;
    std::string error;
    if (!LoadSigningKey(VELM_SIGNING_KEY_FILE, loaded, error)) throw std::runtime_error(error);
    return loaded;
  }();
  return key;
}

std::string Signed(std::string_view content, std::string_view version) {
  return SignContent(content, version, BuildSigningKey());
}

TSigningKey ForeignSigningKey() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  TSigningKey key;
  crypto_sign_keypair(key.Public.data(), key.Secret.data());
  return key;
}

}  // namespace velm::test
