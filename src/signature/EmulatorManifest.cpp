/*
 * Checks, reads and writes the emulator's manifest text. ParseEmulatorManifest splits the text
 * into lines and checks each line's hex digest, separator and name (through IsManifestName). It
 * fills a fresh map that replaces the caller's only once the whole text has passed.
 * FormatEmulatorManifest writes the map back line by line in key order.
 */
#include "signature/EmulatorManifest.h"

namespace velm {
namespace {

constexpr size_t kHexDigits = 64;
constexpr std::string_view kSeparator = "  ";

bool IsLowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool IsManifestName(std::string_view name) {
  if (name.empty() || name.size() > kMaxManifestNameLength || name.front() == '/') return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  size_t start = 0;
  // The test is start <= size, so a trailing slash yields a final empty part and is refused: "a/"
  // gives the parts "a" and "".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool ParseEmulatorManifest(std::string_view text, TEmulatorManifest& manifest) {
  // The caller's map is emptied first, so after any failure it is left empty rather than half
  // filled.
  manifest.clear();
  TEmulatorManifest parsed;
  if (text.size() > kMaxManifestBytes) return false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends with a line feed
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // A line must be longer than 66 bytes: 64 digits, two blanks and at least one byte of name.
    if (line.size() <= kHexDigits + kSeparator.size()) return false;
    const std::string_view hex = line.substr(0, kHexDigits);
    const std::string_view name = line.substr(kHexDigits + kSeparator.size());
    if (!IsLowerHex(hex) || line.substr(kHexDigits, kSeparator.size()) != kSeparator ||
        !IsManifestName(name) || parsed.size() >= kMaxManifestEntries)
      return false;
    if (!parsed.emplace(std::string(name), std::string(hex)).second) return false;
  }
  manifest.swap(parsed);
  return true;
}

std::string FormatEmulatorManifest(const TEmulatorManifest& manifest) {
  std::string text;
  for (const auto& [name, hex] : manifest) {
    text += hex;
    text += kSeparator;
    text += name;
    text += '\n';
  }
  return text;
}

}  // namespace velm
