// Connection settings: whether the client reaches the site through an upstream HTTP proxy, and
// which one. They live once per process, are loaded from the "Transport" section of the INI file
// at start (the system proxy supplies the defaults) and change only through the connection
// dialog. Loaders and the local proxy read them from several threads, so readers always take a
// whole copy under a small lock and never see a half-replaced text.
#pragma once

#include <cstdint>
#include <string>

namespace velm {

struct TTransportSettings {
  bool UseProxy = false;
  std::string ProxyAddress;
  int32_t ProxyPort = 80;
  bool UseProxyAuth = false;
  std::string ProxyUserName;
  std::string ProxyPassword;

  bool operator==(const TTransportSettings&) const = default;
};

// A consistent copy of the current settings; safe from any thread.
TTransportSettings TransportSettings();
// Replaces all six settings at once (the dialog's OK, tests).
void SetTransportSettings(const TTransportSettings& settings);

// Fills the settings from the INI file; a missing key takes the system proxy's value (address,
// port, enabled, and its name and password, which also turn authentication on) or the fixed
// default. Errors while reading the system proxy are swallowed.
void LoadTransportSettings();
// Writes the six settings to the INI file in their fixed order.
bool SaveTransportSettings();

// The port text as the dialog takes it: optional sign, decimal digits, no range check beyond
// what a 32-bit integer holds.
bool TryParsePortText(const std::string& text, int32_t& port);

// The current user's system proxy: empty address, port 80 and disabled unless the registry's
// "ProxyServer" and "ProxyEnable" say otherwise.
void ReadSystemProxy(std::string& address, int32_t& port, bool& enabled);

// The name and password stored with the system proxy ("ProxyUserName" and "ProxyPassword" of
// the same key; on Linux the "user:password@" part of http_proxy). False when there are none.
bool ReadSystemProxyCredentials(std::string& user, std::string& password);

// R := the text of S after the first startMarker, up to the next endMarker or the end of S.
// False, with R untouched, when S has no startMarker.
bool ExtractBetween(const std::string& s, const std::string& startMarker,
                    const std::string& endMarker, std::string& r);

// Transport module: loads the settings at process start; clears them at the end.
void InitializeTransport();
void FinalizeTransport();

}  // namespace velm
