// Signature trailers of client files: what verifies and what does not, read from real files and
// from bytes; versions; and that a signed executable still runs as it is.
#include "signature/ClientSignature.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "common/AppSettings.h"
#include "support/Signing.h"
#include "support/TestFolder.h"
#include "platform/Processes.h"

namespace velm::test {
namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The position of the version inside a signed file of content length n.
size_t VersionAt(size_t n) {
  return n + kSignatureBytes;
}

TEST(ClientSignature, TrailerIsSignatureVersionLengthAndMagicAtTheEnd) {
  const std::string content = "content";
  const std::string file = Signed(content, "2.05");
  const size_t trailer = kSignatureBytes + 4 + 4 + kSignatureMagic.size();
  ASSERT_EQ(file.size(), content.size() + trailer);
  EXPECT_EQ(file.substr(0, content.size()), content);
  EXPECT_EQ(file.substr(VersionAt(content.size()), 4), "2.05");
  EXPECT_EQ(file.substr(VersionAt(content.size()) + 4, 4),
            std::string("\0\0\0", 3) + char(trailer));
  EXPECT_EQ(file.substr(file.size() - kSignatureMagic.size()), kSignatureMagic);
}

// One rule: only the content signed with the build's key, for a version not older than the one
// asked for, verifies; the file and the bytes forms agree on every case.
TEST(ClientSignature, OnlyUntouchedFilesSignedWithTheKeyVerify) {
  // Longer than the reading buffer, so a file is hashed in several pieces.
  const std::string content = RandomBytes(200000, 7);
  const std::string good = Signed(content);
  auto changed = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  std::string longerLength = good;
  longerLength[good.size() - kSignatureMagic.size() - 1] = char(0x7F);
  std::string shorterLength = good;
  shorterLength[good.size() - kSignatureMagic.size() - 1] = char(0x40);
  std::string otherVersion = good;
  otherVersion[VersionAt(content.size()) + 3] = '6';  // "2.06", signed as "2.05"
  const TSigningKey foreign = ForeignSigningKey();

  struct {
    const char* Name;
    std::string Bytes;
    std::string MinVersion;
    TSignatureStatus Status;
  } cases[] = {
      {"signed", good, "2.05", TSignatureStatus::Valid},
      {"signed, any version asked", good, "", TSignatureStatus::Valid},
      {"empty content signed", Signed(""), "2.05", TSignatureStatus::Valid},
      {"newer version signed", Signed(content, "2.10"), "2.05", TSignatureStatus::Valid},
      {"same version spelt otherwise", Signed(content, "2.5"), "2.05", TSignatureStatus::Valid},
      {"older version signed", Signed(content, "2.04"), "2.05", TSignatureStatus::Older},
      {"first content byte changed", changed(0), "2.05", TSignatureStatus::Invalid},
      {"middle content byte changed", changed(100000), "2.05", TSignatureStatus::Invalid},
      {"last content byte changed", changed(content.size() - 1), "2.05", TSignatureStatus::Invalid},
      {"signature byte changed", changed(content.size() + 10), "2.05", TSignatureStatus::Invalid},
      {"version changed after signing", otherVersion, "2.05", TSignatureStatus::Invalid},
      {"signed with another key", SignContent(content, "2.05", foreign), "2.05",
       TSignatureStatus::Invalid},
      {"bytes appended after signing", good + "more", "2.05", TSignatureStatus::Unsigned},
      {"last byte cut", good.substr(0, good.size() - 1), "2.05", TSignatureStatus::Unsigned},
      {"trailer length too large", longerLength, "2.05", TSignatureStatus::Unsigned},
      {"trailer length too small", shorterLength, "2.05", TSignatureStatus::Unsigned},
      {"never signed", content, "2.05", TSignatureStatus::Unsigned},
      {"magic alone", std::string(kSignatureMagic), "2.05", TSignatureStatus::Unsigned},
      {"empty", "", "2.05", TSignatureStatus::Unsigned},
  };
  TTestProgramFolder folder;
  for (const auto& c : cases) {
    const std::string path = folder.Path("file");
    WriteWholeFile(path, c.Bytes);
    const TSignatureCheck fromFile = CheckSignedFile(path, c.MinVersion, kClientPublicKey);
    const TSignatureCheck fromBytes = CheckSignedBytes(c.Bytes, c.MinVersion, kClientPublicKey);
    EXPECT_EQ(fromFile.Status, c.Status) << c.Name;
    EXPECT_EQ(fromBytes.Status, c.Status) << c.Name;
    EXPECT_EQ(fromFile.Version, fromBytes.Version) << c.Name;
    EXPECT_EQ(fromFile.ContentLength, fromBytes.ContentLength) << c.Name;
  }
  EXPECT_EQ(CheckSignedBytes(good, "2.05", kClientPublicKey).ContentLength, content.size());
  EXPECT_EQ(CheckSignedBytes(good, "2.05", foreign.Public).Status, TSignatureStatus::Invalid);
  EXPECT_TRUE(CheckSignedBytes(SignContent(content, "2.05", foreign), "", foreign.Public).Valid());
}

TEST(ClientSignature, WhatCannotBeReadIsUnreadable) {
  TTestProgramFolder folder;
  mkdir(folder.Path("folder").c_str(), 0755);
  for (const std::string& path : {folder.Path("missing"), folder.Path("folder")})
    EXPECT_EQ(CheckSignedFile(path, "2.05", kClientPublicKey).Status, TSignatureStatus::Unreadable)
        << path;
}

TEST(ClientSignature, VersionsCompareByTheirNumberedParts) {
  struct {
    const char* A;
    const char* B;
    int Order;
  } cases[] = {
      {"2.05", "2.05", 0}, {"2.5", "2.05", 0}, {"2.05", "2.04", 1},   {"2.10", "2.9", 1},
      {"2", "2.0", 0},     {"2.05", "3", -1},  {"2.05.1", "2.05", 1}, {"10.0", "9.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.A, c.B), c.Order) << c.A << " " << c.B;
    EXPECT_EQ(CompareVersions(c.B, c.A), -c.Order) << c.B << " " << c.A;
  }
  for (const char* good : {"2.05", "3", "2.10.1", "123456789.123456"})
    EXPECT_TRUE(IsVersionText(good)) << good;
  for (const char* bad :
       {"", ".", "2.", ".2", "2..5", "2.05a", "v2", "2 05", "1234567890.5", "1.2.3.4.5.6.7.8.9"})
    EXPECT_FALSE(IsVersionText(bad)) << bad;
}

int RunAndWait(const std::string& program) {
  const pid_t pid = StartChildProcess(program, {});
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClientSignature, ASignedExecutableStillRuns) {
  TTestProgramFolder folder;
  const std::string program = folder.Path("true");
  WriteWholeFile(program, Signed(ReadWholeFile("/bin/true")));
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(CheckSignedFile(program, "2.05", kClientPublicKey).Valid());
  EXPECT_EQ(RunAndWait(program), 0);
}

TEST(ClientSignature, TheBuildSignsItsExecutablesForTheClientsVersion) {
  TTestProgramFolder folder;
  TVelmAppSettings settings;
  EXPECT_EQ(settings.GetClientVersion(), kSignedVersion);
  const TSignatureCheck check =
      CheckSignedFile(VELM_PROXY_EXE, settings.GetClientVersion(), kClientPublicKey);
  EXPECT_TRUE(check.Valid()) << static_cast<int>(check.Status);
  EXPECT_EQ(check.Version, kSignedVersion);
}

}  // namespace
}  // namespace velm::test
