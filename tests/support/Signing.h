// Signed client files for tests, made with the build's signing key: the key whose public half
// the engine was built with, so the client under test accepts them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "SigningKey.h"

namespace velm::test {

// The version the build signs with and the client reports ("2.05"), and the build's release
// counter.
inline constexpr const char* kSignedVersion = VELM_CLIENT_VERSION;
inline constexpr uint64_t kSignedCounter = VELM_RELEASE_COUNTER;

const TSigningKey& BuildSigningKey();
// content followed by a trailer signed with the build's key, by default as the client's
// executable of this build's version and counter.
std::string Signed(std::string_view content, std::string_view version = kSignedVersion,
                   std::string_view role = "VelmC2", uint64_t counter = kSignedCounter);
// A small program of this machine's kind that ends at once with status 0 (crash: by SIGSEGV),
// followed by payload: the executable the client package may install.
std::string Program(std::string_view payload = {}, bool crash = false);
// A key pair of its own, which the client does not trust.
TSigningKey ForeignSigningKey();

}  // namespace velm::test
