// The emulator's signed manifest: the names it may hold, what it parses, and the signed file the
// build writes for a real folder.
#include "signature/EmulatorManifest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "signature/ClientSignature.h"
#include "support/Signing.h"
#include "support/TestFolder.h"

namespace velm::test {
namespace {

const std::string kHex(64, 'a');

TEST(EmulatorManifest, NamesStayInsideTheFolder) {
  for (const char* good : {"ruffle.js", "core.ruffle.123.js", "x/y.wasm", "LICENSE_MIT", "a..b"})
    EXPECT_TRUE(IsManifestName(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../VelmC2.ini", "x/../../y", "./a", "a//b", "a/",
                          "a\\b", "a\nb", "a\tb"})
    EXPECT_FALSE(IsManifestName(bad)) << bad;
  EXPECT_TRUE(IsManifestName(std::string(kMaxManifestNameLength, 'n')));
  EXPECT_FALSE(IsManifestName(std::string(kMaxManifestNameLength + 1, 'n')));
}

TEST(EmulatorManifest, IsTakenWholeOrNotAtAll) {
  const std::string line = kHex + "  ruffle.js\n";
  TEmulatorManifest manifest;
  ASSERT_TRUE(ParseEmulatorManifest(line + std::string(64, '0') + "  core/x.wasm\n", manifest));
  EXPECT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest["ruffle.js"], kHex);
  EXPECT_TRUE(ParseEmulatorManifest("", manifest));
  EXPECT_TRUE(manifest.empty());

  std::string tooMany;
  for (size_t i = 0; i <= kMaxManifestEntries; ++i)
    tooMany += kHex + "  f" + std::to_string(i) + "\n";
  const std::string bad[] = {
      kHex + "  ruffle.js",                     // no line feed at the end
      kHex + " ruffle.js\n",                    // one blank
      std::string(63, 'a') + "  ruffle.js\n",   // short digest
      std::string(64, 'A') + "  ruffle.js\n",   // upper-case hex
      std::string(64, 'g') + "  ruffle.js\n",   // not hex
      kHex + "  ../VelmC2.ini\n",               // leaves the folder
      kHex + "  \n",                            // no name
      line + line,                              // a name twice
      line + "\n",                              // an empty line
      tooMany,                                  // too many entries
      std::string(kMaxManifestBytes + 1, 'a'),  // too large
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(ParseEmulatorManifest(text, manifest)) << text.substr(0, 80);
    EXPECT_TRUE(manifest.empty());
  }
}

TEST(EmulatorManifest, TheSignedManifestOfAFolderListsEveryFileWithItsSha256) {
  TTestProgramFolder folder;
  const std::string dir = folder.Path("ruffle/");
  WriteWholeFile(dir + "ruffle.js", "window.RufflePlayer = {};");
  mkdir((dir + "core").c_str(), 0755);
  WriteWholeFile(dir + "core/abc.wasm", std::string("\0asm\1\0\0\0", 8));
  std::string error;
  ASSERT_TRUE(WriteEmulatorManifestFile(dir, {"2.05", "", 7}, BuildSigningKey(), error)) << error;
  // Written again over the first one: the manifest never lists itself.
  ASSERT_TRUE(WriteEmulatorManifestFile(dir, {"2.05", "", 7}, BuildSigningKey(), error)) << error;

  const std::string bytes = ReadWholeFile(dir + "SHA256SUMS");
  const TSignatureCheck check =
      CheckSignedBytes(bytes, {"2.05", "ruffle/SHA256SUMS", 7}, kClientPublicKey);
  ASSERT_TRUE(check.Valid());
  TEmulatorManifest manifest;
  ASSERT_TRUE(ParseEmulatorManifest(bytes.substr(0, check.ContentLength), manifest));
  ASSERT_EQ(manifest.size(), 2u);
  // sha256sum's own answers for these bytes.
  std::string hex;
  ASSERT_TRUE(FileSha256Hex(dir + "ruffle.js", hex));
  EXPECT_EQ(manifest["ruffle.js"], hex);
  ASSERT_TRUE(FileSha256Hex(dir + "core/abc.wasm", hex));
  EXPECT_EQ(manifest["core/abc.wasm"], hex);
  WriteWholeFile(folder.Path("empty"), "");
  ASSERT_TRUE(FileSha256Hex(folder.Path("empty"), hex));
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace velm::test
