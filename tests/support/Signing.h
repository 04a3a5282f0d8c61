// Signed client files for tests, made with the build's signing key: the key whose public half
// the engine was built with, so the client under test accepts them.
#pragma once

#include <string>
#include <string_view>

#include "SigningKey.h"

namespace velm::test {

// The version the build signs with and the client reports ("2.05").
inline constexpr const char* kSignedVersion = VELM_CLIENT_VERSION;

const TSigningKey& BuildSigningKey();
// content followed by a trailer for version, signed with the build's key.
std::string Signed(std::string_view content, std::string_view version = kSignedVersion);
// A key pair of its own, which the client does not trust.
TSigningKey ForeignSigningKey();

}  // namespace velm::test
