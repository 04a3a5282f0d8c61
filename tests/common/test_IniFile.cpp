/*
 * Tests the settings file reached through GetIniFile, and the two readers built on it: TOptions
 * and ReadUpdateConnections. Each test opens a TTestProgramFolder and works on VelmC2.ini inside
 * it. A test either writes the file raw with WriteWholeFile and reads it through the INI layer, or
 * writes through the layer and checks the exact bytes or the file mode left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/IniFile.h"
#include "common/Options.h"
#include "common/UpdatePackageDesc.h"
#include "platform/Encoding.h"
#include "support/TestFolder.h"

using namespace velm;
using velm::test::ReadWholeFile;
using velm::test::WriteWholeFile;

// Hex may start with 0x, 0X or $, so 0x1E reads as 1*16+14=30. These give the default 77: a bare
// prefix, trailing letters, an empty value, or one past the int range. $FFFFFFFF reads as -1.
TEST(IniFile, IntegerForms) {
  test::TTestProgramFolder folder;
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"30", 30}, {"-5", -5},    {"0x1E", 30}, {"0X1e", 30},        {"$1E", 30},       {"abc", 77},
      {"0x", 77}, {"12abc", 77}, {"", 77},     {"99999999999", 77}, {"$FFFFFFFF", -1},
  };
  for (const auto& c : cases) {
    // The file is rewritten before each case, so each read sees only that case's value.
    WriteWholeFile(folder.Path("VelmC2.ini"), std::string("[Main]\r\nValue=") + c.text + "\r\n");
    EXPECT_EQ(GetIniFile()->ReadInteger("Main", "Value", 77), c.expected) << c.text;
  }
}

TEST(IniFile, MissingFileGivesDefaultsAndFirstWriteCreatesIt) {
  test::TTestProgramFolder folder;
  auto ini = GetIniFile();
  EXPECT_EQ(ini->FileName(), folder.Path("VelmC2.ini"));
  EXPECT_EQ(ini->ReadString("Main", "PlayerInfo_LastName", "none"), "none");
  EXPECT_TRUE(ini->ReadBool("Main", "AutoUpdateEnable", true));
  // Reading alone never creates the file.
  EXPECT_FALSE(test::FileExists(folder.Path("VelmC2.ini")));

  ini->WriteBool("Main", "AutoUpdateEnable", false);
  // The first write creates the file with CRLF line ends and stores false as 0.
  EXPECT_EQ(ReadWholeFile(folder.Path("VelmC2.ini")), "[Main]\r\nAutoUpdateEnable=0\r\n");
  // A fresh GetIniFile sees the value, so the write reached the disk at once.
  EXPECT_FALSE(GetIniFile()->ReadBool("Main", "AutoUpdateEnable", true));
}

TEST(IniFile, NamesIgnoreCaseAndRewritesKeepTheRest) {
  test::TTestProgramFolder folder;
  WriteWholeFile(folder.Path("VelmC2.ini"),
                 "; comment\r\n[fMain]\r\nWidth=800\r\nunknown line\r\n\r\n[Main]\r\nBuild1=5\n"
                 "[Transport]\r\nUseProxy=1\r\n");
  auto ini = GetIniFile();
  // Section and key names match without regard to case.
  EXPECT_EQ(ini->ReadInteger("FMAIN", "width", 0), 800);
  ini->WriteInteger("fmain", "WIDTH", 1024);
  ini->WriteString("Main", "Build2", "17");
  ini->WriteString("OpenUrl", "Count", "0");
  // The rewrite keeps the comment, the line without an equals sign and the blank line. The
  // rewritten key takes the spelling used by the write, and the LF-only line gets CRLF. A new key
  // goes after its section's last key, and a new section is added at the end after a blank line.
  EXPECT_EQ(ReadWholeFile(folder.Path("VelmC2.ini")),
            "; comment\r\n[fMain]\r\nWIDTH=1024\r\nunknown line\r\n\r\n[Main]\r\nBuild1=5\r\n"
            "Build2=17\r\n[Transport]\r\nUseProxy=1\r\n\r\n[OpenUrl]\r\nCount=0\r\n");
}

TEST(IniFile, LongStringsAreCutAndCyrillicIsKept) {
  test::TTestProgramFolder folder;
  auto ini = GetIniFile();
  ini->WriteString("Main", "Long", std::string(3000, 'x'));
  // The 3000-character value comes back cut to kIniMaxValueLength.
  EXPECT_EQ(ini->ReadString("Main", "Long", "").size(), kIniMaxValueLength);
  const std::string name = Ansi("Воин Света");
  ini->WriteString("Main", "PlayerInfo_LastName", name);
  EXPECT_EQ(ini->ReadString("Main", "PlayerInfo_LastName", ""), name);
  // The Ansi bytes appear unchanged in the file itself.
  EXPECT_NE(ReadWholeFile(folder.Path("VelmC2.ini")).find(name), std::string::npos);
}

TEST(IniFile, BadInputIsReadWithoutACrash) {
  test::TTestProgramFolder folder;
  std::string garbage;
  // 131 is odd, so each run of 256 indices gives every byte value once. The 4096 bytes hold each
  // value 16 times, including zero, CR, LF and brackets.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
  WriteWholeFile(folder.Path("VelmC2.ini"), "Orphan=1\r\n" + garbage +
                                                "\r\nno equals sign\r\n[Main]\r\nA=first\r\n"
                                                "[Main]\r\nA=second\r\nB=2\r\n[Big]\r\nLine=" +
                                                std::string(1 << 20, 'y') +
                                                "\r\n[Tail]\r\nC= 3 \r\n");
  auto ini = GetIniFile();
  EXPECT_EQ(ini->ReadString("Main", "A", ""), "first");  // the first of duplicated sections wins
  // The spaces around 3 do not stop it reading as an integer.
  EXPECT_EQ(ini->ReadInteger("Tail", "C", 0), 3);
  EXPECT_EQ(ini->ReadString("Big", "Line", "").size(), kIniMaxValueLength);
  // A key above any section is not reachable under an empty section name.
  EXPECT_EQ(ini->ReadString("", "Orphan", "none"), "none");
}

TEST(IniFile, ANewFileIsTheOwnersAloneAndARewriteKeepsItsMode) {
  test::TTestProgramFolder folder;
  const std::string path = folder.Path("VelmC2.ini");
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The 07777 mask keeps setuid, setgid and sticky along with the permission bits, so any extra
    // bit fails the check.
    return st.st_mode & 07777;
  };
  // It may come to hold the upstream proxy's password.
  GetIniFile()->WriteString("Transport", "ProxyPassword", "secret");
  // A file the writer creates is readable and writable by its owner only.
  EXPECT_EQ(mode(), 0600u);
  // Each rewrite after a chmod keeps the mode it found.
  for (mode_t chosen : {0640, 0604, 0600}) {
    ASSERT_EQ(chmod(path.c_str(), chosen), 0);
    GetIniFile()->WriteInteger("Main", "X", static_cast<int>(chosen));
    EXPECT_EQ(mode(), static_cast<unsigned>(chosen));
  }
  // The rewrites kept the other section's value.
  EXPECT_EQ(GetIniFile()->ReadString("Transport", "ProxyPassword", ""), "secret");
}

TEST(IniFile, ReadOnlyFolderLosesWritesQuietly) {
  if (geteuid() == 0) {
    // Root writes through permission bits; a folder that is not there stands in for it.
    TIniFile ini("/nonexistent-velm-folder/VelmC2.ini");
    // The write fails without a sign, and the read falls back to 9.
    ini.WriteInteger("Main", "X", 5);
    EXPECT_EQ(ini.ReadInteger("Main", "X", 9), 9);
    return;
  }
  test::TTestProgramFolder folder;
  // Mode 0555 takes write permission off the folder, so the file cannot be created in it.
  ASSERT_EQ(chmod(folder.Dir().c_str(), 0555), 0);
  GetIniFile()->WriteInteger("Main", "X", 5);
  EXPECT_EQ(GetIniFile()->ReadInteger("Main", "X", 9), 9);
}

TEST(Options, DefaultsBoundsAndImmediateWrites) {
  test::TTestProgramFolder folder;
  // A null means no key at all. 0 and -5 are raised to 1, text that is not a number gives the
  // default 10, and hex reads as in the INI tests.
  struct Case {
    const char* stored;
    int interval;
  } cases[] = {{nullptr, 10}, {"0", 1},    {"-5", 1},       {"abc", 10},
               {"0x1E", 30},  {"$1E", 30}, {"10000", 10000}};
  for (const auto& c : cases) {
    // Removing the file before each case keeps the previous case's value out.
    unlink(folder.Path("VelmC2.ini").c_str());
    if (c.stored) GetIniFile()->WriteString("Main", "AutoUpdateInterval", c.stored);
    TOptions options;
    EXPECT_EQ(options.AutoUpdateInterval(), c.interval) << (c.stored ? c.stored : "missing");
  }
  unlink(folder.Path("VelmC2.ini").c_str());
  TOptions options;
  EXPECT_TRUE(options.AutoUpdateEnable());
  EXPECT_EQ(options.CloseWindowMode(), 0);
  // Each setter writes straight to the file, as the fresh TOptions below shows.
  options.SetCloseWindowMode(2);
  options.SetAutoUpdateEnable(false);
  options.SetOpenWindowMode(options.OpenWindowMode());  // written even when unchanged
  TOptions reread;
  EXPECT_EQ(reread.CloseWindowMode(), 2);
  EXPECT_FALSE(reread.AutoUpdateEnable());
  EXPECT_TRUE(GetIniFile()->ValueExists("Main", "OpenWindowMode"));
}

TEST(IniFile, UpdateConnectionsDefaultsToSixAndStaysWithinOneToSixteen) {
  test::TTestProgramFolder folder;
  EXPECT_EQ(ReadUpdateConnections(), 6) << "no INI file";
  // Values clamp into 1..16, so 17 gives 16 and 0 or -3 give 1. Text that is not a number gives
  // the default 6.
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"1", 1}, {"4", 4}, {"16", 16}, {"17", 16}, {"0", 1}, {"-3", 1}, {"six", 6}};
  for (const auto& c : cases) {
    WriteWholeFile(folder.Path("VelmC2.ini"),
                   std::string("[Main]\r\nUpdateConnections=") + c.text + "\r\n");
    EXPECT_EQ(ReadUpdateConnections(), c.expected) << c.text;
  }
}
