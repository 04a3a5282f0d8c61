// Signature trailers of client files: what verifies and what does not, read from real files and
// from bytes; versions; and that a signed executable still runs as it is.
#include "signature/ClientSignature.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "common/AppSettings.h"
#include "platform/Processes.h"
#include "signature/ProgramHeader.h"
#include "support/Signing.h"
#include "support/TestFolder.h"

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
  // Gives the offset of the first version character in a file signed by Signed: past n content
  // bytes, the signature, the counter field and the one-byte version length. For the seven-byte
  // "content" this is 7 + kSignatureBytes + kCounterBytes + 1, and the byte just before it holds
  // the version length.
  return n + kSignatureBytes + kCounterBytes + 1;
}

TEST(ClientSignature, TrailerIsSignatureCounterVersionRoleLengthAndMagicAtTheEnd) {
  const std::string content = "content";
  const std::string file = Signed(content, "2.05", "velm-proxy", 0x0102);
  // The expected trailer size is the signature, an 8-byte counter, a length byte and the 4
  // characters of "2.05", a length byte and the 10 characters of "velm-proxy", a 4-byte total
  // length, then the magic.
  const size_t trailer = kSignatureBytes + 8 + 1 + 4 + 1 + 10 + 4 + kSignatureMagic.size();
  ASSERT_EQ(file.size(), content.size() + trailer);
  EXPECT_EQ(file.substr(0, content.size()), content);
  // The counter 0x0102 is stored big-endian across all eight bytes, so only the last two are
  // nonzero.
  EXPECT_EQ(file.substr(content.size() + kSignatureBytes, 8),
            std::string("\0\0\0\0\0\0\x01\x02", 8));
  // Reading starts one byte early so that the version's length prefix, 4, is checked together with
  // the text.
  EXPECT_EQ(file.substr(VersionAt(content.size()) - 1, 5),
            "\x04"
            "2.05");
  // Four version characters later comes the role's length byte, 0x0a, which is 10 for
  // "velm-proxy".
  EXPECT_EQ(file.substr(VersionAt(content.size()) + 4, 11),
            "\x0a"
            "velm-proxy");
  // Offset 15 is 4 version characters, plus 1 length byte, plus 10 role characters. The big-endian
  // total length is expected whole in its last byte, which only matches while the trailer is under
  // 256 bytes.
  EXPECT_EQ(file.substr(VersionAt(content.size()) + 15, 4),
            std::string("\0\0\0", 3) + char(trailer));
  EXPECT_EQ(file.substr(file.size() - kSignatureMagic.size()), kSignatureMagic);
  TSignatureTrailer parsed;
  ASSERT_TRUE(ParseSignatureTrailer(file, parsed));
  EXPECT_EQ(parsed.Release.Role, "velm-proxy");
  EXPECT_EQ(parsed.Release.Counter, 0x0102u);
  // The parsed Length covers the whole trailer, magic included, not just the fields before it.
  EXPECT_EQ(parsed.Length, trailer);
}

// One rule: only the content signed with the build's key, as the file asked for, for a version
// not older and a counter not lower than asked, verifies; the file, descriptor and bytes forms
// agree on every case.
TEST(ClientSignature, OnlyUntouchedFilesSignedWithTheKeyForThisFileAndReleaseVerify) {
  // Longer than the reading buffer, so a file is hashed in several pieces.
  const std::string content = RandomBytes(200000, 7);
  const std::string good = Signed(content, "2.05", "VelmC2", 5);
  // Flips the lowest bit of a single byte, so the file keeps its size and layout but no longer
  // matches its signature.
  auto changed = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // Points at the last byte of the big-endian trailer length, just before the magic. Moving it by
  // one makes the trailer seem to start one byte off, which these cases expect to read as Unsigned
  // rather than Invalid.
  const size_t lengthAt = good.size() - kSignatureMagic.size() - 1;
  std::string longerLength = good;
  longerLength[lengthAt] = char(longerLength[lengthAt] + 1);
  std::string shorterLength = good;
  shorterLength[lengthAt] = char(shorterLength[lengthAt] - 1);
  std::string otherVersion = good;
  // The fourth version character, the "5" of "2.05".
  otherVersion[VersionAt(content.size()) + 3] = '6';  // "2.06", signed as "2.05"
  std::string otherRole = good;
  // Offset 4 past the version is the role's length byte, so offset 5 is the role's first
  // character.
  otherRole[VersionAt(content.size()) + 5] = 'v';  // "velmC2", signed as "VelmC2"
  std::string otherCounter = good;
  // The last of the eight counter bytes, which holds the 5.
  otherCounter[content.size() + kSignatureBytes + 7] = 6;  // 6, signed as 5
  // The form before roles and counters: signature, version, length and its own magic.
  const std::string oldForm = content + std::string(64, 'S') + "2.05" + std::string("\0\0\0", 3) +
                              char(64 + 4 + 4 + 36) + "~Velmara client signature appended~\n";
  const TSigningKey foreign = ForeignSigningKey();

  // An empty version or role and a zero counter in Expect ask for nothing, as the "signed,
  // anything asked" case shows by passing with all three empty.
  struct {
    const char* Name;
    std::string Bytes;
    TSignatureExpect Expect;
    TSignatureStatus Status;
  } cases[] = {
      {"signed", good, {"2.05", "VelmC2", 5}, TSignatureStatus::Valid},
      {"signed, anything asked", good, {"", "", 0}, TSignatureStatus::Valid},
      {"a newer release than installed", good, {"2.05", "VelmC2", 4}, TSignatureStatus::Valid},
      {"empty content signed",
       Signed("", "2.05", "VelmC2", 5),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Valid},
      {"newer version signed",
       Signed(content, "2.10", "VelmC2", 5),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Valid},
      {"same version spelt otherwise",
       Signed(content, "2.5", "VelmC2", 5),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Valid},
      {"older version signed",
       Signed(content, "2.04", "VelmC2", 5),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Older},
      {"an older release replayed", good, {"2.05", "VelmC2", 6}, TSignatureStatus::Replayed},
      {"signed as the proxy", good, {"2.05", "velm-proxy", 5}, TSignatureStatus::OtherRole},
      {"signed as the emulator's list",
       good,
       {"2.05", "ruffle/SHA256SUMS", 0},
       TSignatureStatus::OtherRole},
      {"signed as another letter case", good, {"2.05", "velmc2", 0}, TSignatureStatus::OtherRole},
      {"first content byte changed", changed(0), {"2.05", "VelmC2", 5}, TSignatureStatus::Invalid},
      {"middle content byte changed",
       changed(100000),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Invalid},
      {"last content byte changed",
       changed(content.size() - 1),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Invalid},
      {"signature byte changed",
       changed(content.size() + 10),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Invalid},
      {"version changed after signing", otherVersion, {"2.05", "", 0}, TSignatureStatus::Invalid},
      {"role changed after signing", otherRole, {"2.05", "velmC2", 0}, TSignatureStatus::Invalid},
      {"counter raised after signing",
       otherCounter,
       {"2.05", "VelmC2", 6},
       TSignatureStatus::Invalid},
      {"signed with another key",
       SignContent(content, {"2.05", "VelmC2", 5}, foreign),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Invalid},
      {"bytes appended after signing",
       good + "more",
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Unsigned},
      {"last byte cut",
       good.substr(0, good.size() - 1),
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Unsigned},
      {"trailer length too large", longerLength, {"2.05", "VelmC2", 5}, TSignatureStatus::Unsigned},
      {"trailer length too small",
       shorterLength,
       {"2.05", "VelmC2", 5},
       TSignatureStatus::Unsigned},
      {"the form without role and counter",
       oldForm,
       {"2.05", "VelmC2", 0},
       TSignatureStatus::Unsigned},
      {"never signed", content, {"2.05", "VelmC2", 0}, TSignatureStatus::Unsigned},
      {"magic alone",
       std::string(kSignatureMagic),
       {"2.05", "VelmC2", 0},
       TSignatureStatus::Unsigned},
      {"empty", "", {"2.05", "VelmC2", 0}, TSignatureStatus::Unsigned},
  };
  TTestProgramFolder folder;
  // Each case overwrites the same file, so the file, descriptor and bytes checks always read
  // identical content.
  for (const auto& c : cases) {
    const std::string path = folder.Path("file");
    WriteWholeFile(path, c.Bytes);
    const TSignatureCheck fromFile = CheckSignedFile(path, c.Expect, kClientPublicKey);
    const TSignatureCheck fromBytes = CheckSignedBytes(c.Bytes, c.Expect, kClientPublicKey);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const TSignatureCheck fromDescriptor = CheckSignedDescriptor(fd, c.Expect, kClientPublicKey);
    close(fd);
    EXPECT_EQ(fromFile.Status, c.Status) << c.Name;
    EXPECT_EQ(fromBytes.Status, c.Status) << c.Name;
    EXPECT_EQ(fromDescriptor.Status, c.Status) << c.Name;
    // Role, counter, content length and digest must agree between the file and bytes forms even
    // for cases that fail, not only for valid ones.
    EXPECT_EQ(fromFile.Release.Role, fromBytes.Release.Role) << c.Name;
    EXPECT_EQ(fromFile.Release.Counter, fromBytes.Release.Counter) << c.Name;
    EXPECT_EQ(fromFile.ContentLength, fromBytes.ContentLength) << c.Name;
    EXPECT_EQ(fromFile.Digest, fromBytes.Digest) << c.Name;
  }
  // ContentLength excludes the trailer, and Digest is the digest of that content alone, so a
  // caller can hash content without the trailer.
  const TSignatureCheck check = CheckSignedBytes(good, {"2.05", "VelmC2", 5}, kClientPublicKey);
  EXPECT_EQ(check.ContentLength, content.size());
  EXPECT_EQ(check.Digest, ContentDigest(content));
  // The public key is a parameter rather than fixed. The good file fails under the foreign key,
  // while a foreign-signed file passes under foreign.Public.
  EXPECT_EQ(CheckSignedBytes(good, {}, foreign.Public).Status, TSignatureStatus::Invalid);
  EXPECT_TRUE(
      CheckSignedBytes(SignContent(content, {"2.05", "VelmC2", 5}, foreign), {}, foreign.Public)
          .Valid());
  // What an installed file carries, read without a check; nothing for a file without a trailer.
  WriteWholeFile(folder.Path("installed"), good);
  // InstalledCounter only reads the trailer without verifying it. It gives 0 both for a missing
  // file and for the old form, which has no counter.
  EXPECT_EQ(InstalledCounter(folder.Path("installed")), 5u);
  EXPECT_EQ(InstalledCounter(folder.Path("missing")), 0u);
  WriteWholeFile(folder.Path("installed"), oldForm);
  EXPECT_EQ(InstalledCounter(folder.Path("installed")), 0u);
}

TEST(ClientSignature, RolesAreRelativePathsOfPlainCharacters) {
  for (const char* good : {"VelmC2", "velm-proxy", "ruffle/SHA256SUMS", "readme.txt", "a_b/c.d"})
    EXPECT_TRUE(IsRoleText(good)) << good;
  for (const char* bad :
       {"", "/VelmC2", "ruffle/", "a//b", "../VelmC2", "a/./b", "Velm C2", "Velm\\C2", "VelmC2\n"})
    EXPECT_FALSE(IsRoleText(bad)) << bad;
  // kMaxSignedRoleLength is itself allowed; one character more is rejected.
  EXPECT_TRUE(IsRoleText(std::string(kMaxSignedRoleLength, 'a')));
  EXPECT_FALSE(IsRoleText(std::string(kMaxSignedRoleLength + 1, 'a')));
}

// Only a 64-bit ELF program of this machine whose segments lie in the file passes as an
// executable; the same answer from bytes and from an open file.
TEST(ProgramHeader, OnlyProgramsOfThisMachineWithinTheirFilePass) {
  const std::string program = Program("payload");
  // Overwrites bytes.size() bytes at offset at in a copy of the test program, leaving its length
  // unchanged.
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string out = program;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // Offsets follow the ELF64 file header: 16 is e_type, 18 is e_machine and 56 is e_phnum. 64 + 32
  // is the p_filesz field of a program header placed right after the 64-byte header, and writing
  // 0xffff there makes the segment reach past the file.
  struct {
    const char* Name;
    std::string Bytes;
    bool Runnable;
  } cases[] = {
      {"the test program", program, true},
      {"the running test", ReadWholeFile("/proc/self/exe"), true},
      {"a shell script", "#!/bin/sh\nexit 0\n", false},
      {"an emulator's list", "0123  a.js\n", false},
      {"the header cut", program.substr(0, 40), false},
      {"32-bit", patched(EI_CLASS, "\x01"), false},
      {"big-endian", patched(EI_DATA, "\x02"), false},
      {"another machine (AArch64)", patched(18, "\xb7"), false},
      {"a relocatable object", patched(16, "\x01"), false},
      {"no program headers", patched(56, std::string(2, '\0')), false},
      {"a segment past the end", patched(64 + 32, "\xff\xff"), false},
  };
  TTestProgramFolder folder;
  for (const auto& c : cases) {
    EXPECT_EQ(IsRunnableProgram(c.Bytes), c.Runnable) << c.Name;
    WriteWholeFile(folder.Path("file"), c.Bytes);
    const int fd = open(folder.Path("file").c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor form takes the length to check against explicitly, so a caller can pass the
    // content length of a signed file instead of its full size.
    EXPECT_EQ(IsRunnableProgramDescriptor(fd, c.Bytes.size()), c.Runnable) << c.Name;
    close(fd);
  }
}

TEST(ClientSignature, WhatCannotBeReadIsUnreadable) {
  TTestProgramFolder folder;
  mkdir(folder.Path("folder").c_str(), 0755);
  // A missing path and a directory both give Unreadable rather than Unsigned, keeping "cannot
  // read" apart from "has no trailer".
  for (const std::string& path : {folder.Path("missing"), folder.Path("folder")})
    EXPECT_EQ(CheckSignedFile(path, {"2.05", "VelmC2", 0}, kClientPublicKey).Status,
              TSignatureStatus::Unreadable)
        << path;
}

// Parts are compared as numbers and missing parts count as zero. So "2.5" equals "2.05", "2.10"
// exceeds "2.9", "2" equals "2.0" and "2.05.1" exceeds "2.05".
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
    // Swapping the arguments must negate the result, so every case also checks that the order is
    // antisymmetric.
    EXPECT_EQ(CompareVersions(c.B, c.A), -c.Order) << c.B << " " << c.A;
  }
  for (const char* good : {"2.05", "3", "2.10.1", "123456789.123456"})
    EXPECT_TRUE(IsVersionText(good)) << good;
  // A part of ten digits is rejected while nine digits pass, and nine parts are rejected while
  // three pass.
  for (const char* bad :
       {"", ".", "2.", ".2", "2..5", "2.05a", "v2", "2 05", "1234567890.5", "1.2.3.4.5.6.7.8.9"})
    EXPECT_FALSE(IsVersionText(bad)) << bad;
}

// Returns -1 if the child cannot be started, its exit code if it exited, and otherwise 128 plus
// the signal that ended it, as shells report it.
int RunAndWait(const std::string& program) {
  const pid_t pid = StartChildProcess(program, {});
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The trailer is appended after the whole executable, and the program still starts and exits
// normally.
TEST(ClientSignature, ASignedExecutableStillRuns) {
  TTestProgramFolder folder;
  const std::string program = folder.Path("true");
  // Signed with one argument is checked below as version "2.05", role "VelmC2" and counter
  // kSignedCounter.
  WriteWholeFile(program, Signed(ReadWholeFile("/bin/true")));
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(
      CheckSignedFile(program, {"2.05", "VelmC2", kSignedCounter}, kClientPublicKey).Valid());
  EXPECT_EQ(RunAndWait(program), 0);
  // The small programs the tests publish run too.
  for (const bool crash : {false, true}) {
    WriteWholeFile(program, Signed(Program("payload", crash)));
    chmod(program.c_str(), 0755);
    // A crashing payload must be reported as a segmentation fault, 128 + SIGSEGV, which shows that
    // RunAndWait tells a signal apart from an exit code.
    EXPECT_EQ(RunAndWait(program), crash ? 128 + SIGSEGV : 0);
  }
}

TEST(ClientSignature, TheBuildSignsItsExecutablesForTheClientsVersionAsTheirOwnFiles) {
  TTestProgramFolder folder;
  TVelmAppSettings settings;
  // The settings' client version must equal kSignedVersion, so the build and the client ask for
  // the same version.
  EXPECT_EQ(settings.GetClientVersion(), kSignedVersion);
  const TSignatureCheck check =
      CheckSignedFile(VELM_PROXY_EXE, {settings.GetClientVersion(), "velm-proxy", kSignedCounter},
                      kClientPublicKey);
  EXPECT_TRUE(check.Valid()) << static_cast<int>(check.Status);
  EXPECT_EQ(check.Release.Version, kSignedVersion);
  EXPECT_EQ(check.Release.Counter, kSignedCounter);
  const int fd = open(VELM_PROXY_EXE, O_RDONLY | O_CLOEXEC);
  // Checking only ContentLength bytes confirms that the program header describes the content
  // alone, with the trailer outside every segment.
  EXPECT_TRUE(IsRunnableProgramDescriptor(fd, check.ContentLength));
  close(fd);
}

}  // namespace
}  // namespace velm::test
