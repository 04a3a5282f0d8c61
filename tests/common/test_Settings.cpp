/*
 * Covers the MD5 helpers, the fixed facts and package table of TVelmAppSettings, the URL history
 * kept in [OpenUrl], and the kIniKeys table. It also tests the typed ReadSetting and WriteSetting
 * built on that table. The settings take the site root from VELM_SITE_ROOT and the proxy port from
 * VELM_PROXY_PORT, so the test sets and unsets both around its checks. The key tests run every key
 * through the VELM_INI_KEYS macro and compare the table row by row with a design list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/AppSettings.h"
#include "common/IniFile.h"
#include "common/IniKeys.h"
#include "common/Md5.h"
#include "common/UrlHistory.h"
#include "platform/Encoding.h"
#include "platform/ProgramPath.h"
#include "support/TestFolder.h"

using namespace velm;

// MD5 test vectors, from the empty input up to 62 and 80 bytes, the last longer than one 64-byte
// block.
TEST(Md5, Rfc1321Vectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {[] {
         std::string s;
         // Eight copies of the ten digits make 80 bytes.
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    // The hex text is upper case, as in the table.
    EXPECT_EQ(MD5DigestToHex(MD5Buffer(c.input.data(), c.input.size())), c.hex) << c.input;
  }
}

TEST(Md5, StreamDigestRestoresPositionAndDigestsAreAssembled) {
  std::string big(10000, 'q');
  TMemoryStream stream(big);
  // The stream sits at 1234, yet the digest equals the whole buffer's, so MD5Stream reads from the
  // start.
  stream.SetPosition(1234);
  EXPECT_TRUE(MD5Equal(MD5Stream(stream), MD5Buffer(big.data(), big.size())));
  // It then puts the position back where it was.
  EXPECT_EQ(stream.Position(), 1234u);
  // The words are laid out in memory order, as the digest's bytes.
  TMD5Digest d = MakeDigest(0xD98C1DD4, 0x04B2008F, 0x980980E9, 0x7E42F8EC);
  EXPECT_EQ(MD5DigestToHex(d), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(AppSettings, FixedFactsAndPackageTable) {
  test::TTestProgramFolder folder;
  // The root has mixed case, a port and a trailing slash. URLs built from it keep the case, while
  // GetSiteHost and the match prefixes lower it.
  setenv("VELM_SITE_ROOT", "http://Game.Example:8080/", 1);
  // With the variable unset the port is 15220.
  unsetenv("VELM_PROXY_PORT");
  // IsKnownPluginDigest accepts the digest passed here. A change in the last word alone makes the
  // digest unknown.
  TVelmAppSettings settings(MakeDigest(1, 2, 3, 4));
  EXPECT_EQ(settings.GetClientVersion(), "2.05");
  EXPECT_EQ(settings.GetProxyPort(), 15220);
  EXPECT_EQ(settings.GetRegistryKey(), "Software\\Velm2");
  EXPECT_EQ(settings.GetStartPage(), "http://Game.Example:8080/index.php");
  EXPECT_EQ(settings.GetMaxTabCaption(), 18);
  EXPECT_EQ(GetSiteHost(), "game.example:8080");
  EXPECT_TRUE(settings.IsKnownPluginDigest(MakeDigest(1, 2, 3, 4)));
  EXPECT_FALSE(settings.IsKnownPluginDigest(MakeDigest(1, 2, 3, 5)));
  EXPECT_EQ(settings.FlashVersionText, "Unknown");
  EXPECT_EQ(settings.FlashVersion, -1);
  // LocalRoot is the pub folder beside the program.
  EXPECT_EQ(settings.LocalRoot, folder.Path("pub"));

  ASSERT_EQ(settings.Packages.size(), 3u);
  const auto& portal = settings.Packages[0];
  const auto& game = settings.Packages[1];
  const auto& client = settings.Packages[2];
  // Weighting the ids by 100, 10 and 1 checks all three at once: 321 means portal 3, game 2,
  // client 1.
  EXPECT_EQ(portal.Id * 100 + game.Id * 10 + client.Id, 321);
  EXPECT_EQ(portal.Title, Ansi("Обновление файлов графики Инфопортала"));
  EXPECT_EQ(game.BuildURL, "http://Game.Example:8080/shared/build.html");
  EXPECT_EQ(game.FileListURL, "http://Game.Example:8080/pub/filelist.php");
  EXPECT_EQ(game.FileQueryURL, "http://Game.Example:8080/pub/filelist.php?name=");
  EXPECT_EQ(portal.FileQueryURL, "http://Game.Example:8080/info/filelist.php?mask=");
  EXPECT_EQ(game.MatchPrefix, "http://game.example:8080/images/");
  EXPECT_EQ(client.MatchPrefix, "http://game.example:8080/info/client/");
  // Only the client's local prefix starts with a dash.
  EXPECT_EQ(client.LocalPrefix, "-info/client/");
  EXPECT_EQ(game.LocalPrefix, "pub/");
  // The portal and game packages update in the background; the client package does not.
  EXPECT_TRUE(portal.InBackground && game.InBackground && !client.InBackground);

  setenv("VELM_PROXY_PORT", "15999", 1);
  EXPECT_EQ(settings.GetProxyPort(), 15999);
  // A value that is not a number falls back to 15220.
  setenv("VELM_PROXY_PORT", "not a port", 1);
  EXPECT_EQ(settings.GetProxyPort(), 15220);
  unsetenv("VELM_PROXY_PORT");
  unsetenv("VELM_SITE_ROOT");
  // With no VELM_SITE_ROOT, the built-in root is used.
  EXPECT_EQ(GetSiteRoot(), "http://velmara.example/");
}

TEST(UrlHistory, LoadAndSave) {
  test::TTestProgramFolder folder;
  // Count=3 means Url0 to Url2 are read. The missing Url1 comes back empty, and Url3, past the
  // count, is ignored.
  test::WriteWholeFile(
      folder.Path("VelmC2.ini"),
      "[OpenUrl]\r\nCount=3\r\nUrl0=http://a/\r\nUrl2=http://c/\r\nUrl3=stale\r\n");
  InitializeOpenUrl();
  EXPECT_EQ(*UrlHistory, (std::vector<std::string>{"http://a/", "", "http://c/"}));
  // Dropping the empty entry leaves two.
  UrlHistory->erase(UrlHistory->begin() + 1);
  SaveUrlHistory();
  FinalizeOpenUrl();
  auto ini = GetIniFile();
  EXPECT_EQ(ini->ReadInteger("OpenUrl", "Count", 0), 2);
  EXPECT_EQ(ini->ReadString("OpenUrl", "Url1", ""), "http://c/");
  EXPECT_EQ(ini->ReadString("OpenUrl", "Url3", ""), "stale");  // never removed
}

// The design's table of sections and keys, with each key's type and default; "#" ends a numbered
// family, a null default is the reader's own (the window's placement, the system proxy).
TEST(IniKeys, TheTableHoldsEveryKeyOfTheDesignWithItsTypeAndDefault) {
  using T = TIniType;
  struct Row {
    std::string section, key;
    TIniType type;
    const char* def;
  } design[] = {
      {"fMain", "Width", T::Integer, nullptr},
      {"fMain", "Height", T::Integer, nullptr},
      {"fMain", "Top", T::Integer, nullptr},
      {"fMain", "Left", T::Integer, nullptr},
      {"Main", "AutoUpdateEnable", T::Bool, "1"},
      {"Main", "AutoUpdateInterval", T::Integer, "10"},
      {"Main", "OpenWindowMode", T::Integer, "0"},
      {"Main", "CloseWindowMode", T::Integer, "0"},
      {"Main", "PlayerInfo_LastName", T::String, ""},
      {"Main", "Build#", T::String, "-1"},
      {"Main", "CurrentVersion", T::String, ""},
      {"Main", "UpdatedSuccessfully", T::Bool, "0"},
      {"Main", "UpdateConnections", T::Integer, "6"},
      {"Main", "FailedClientFile", T::String, ""},
      {"Main", "ClientUpdateUndone", T::String, ""},
      {"OpenUrl", "Count", T::Integer, "0"},
      {"OpenUrl", "Url#", T::String, ""},
      {"Transport", "UseProxy", T::Bool, nullptr},
      {"Transport", "ProxyAddress", T::String, nullptr},
      {"Transport", "ProxyPort", T::Integer, nullptr},
      {"Transport", "UseProxyAuth", T::Bool, nullptr},
      {"Transport", "ProxyUserName", T::String, nullptr},
      {"Transport", "ProxyPassword", T::String, nullptr},
  };
  // Checking the lengths first lets the loop below index both lists in step.
  ASSERT_EQ(std::size(kIniKeys), std::size(design));
  for (size_t i = 0; i < std::size(design); ++i) {
    const TIniRow& row = kIniKeys[i];
    EXPECT_EQ(row.Section, design[i].section) << i;
    EXPECT_EQ(row.Key, design[i].key) << i;
    EXPECT_EQ(row.Type, design[i].type) << design[i].key;
    // A null default must match a null in the design. The strings are compared only when both are
    // present.
    EXPECT_EQ(row.Default == nullptr, design[i].def == nullptr) << design[i].key;
    if (row.Default && design[i].def) {
      EXPECT_STREQ(row.Default, design[i].def) << design[i].key;
    }
  }
}

TEST(IniKeys, EveryKeyIsReadAndWrittenThroughItsRow) {
  test::TTestProgramFolder folder;
  std::vector<std::string> written;
  int n = 0;
  // Keys are checked in table order, and n counts them, so each written value is tied to its key's
  // place.
  auto check = [&](auto k) {
    // A family key ending in # is tested through member 3, so Build# becomes Build3 and Url#
    // becomes Url3.
    if (std::string(k.Row().Key).back() == '#') k = k[3];
    // No file: the table's default.
    EXPECT_EQ(ReadSetting(k), DefaultOf(k)) << k.Name();
    // A value of the key's type lands under its section and name, and reads back.
    ++n;
    // The default's type picks the test value. A bool is flipped, so AutoUpdateEnable's 1 becomes
    // 0; an int32_t becomes 1000+n, so Width, the first key, gets 1001; anything else becomes
    // "value n".
    auto value = DefaultOf(k);
    if constexpr (std::is_same_v<decltype(value), bool>)
      value = !value;
    else if constexpr (std::is_same_v<decltype(value), int32_t>)
      value = 1000 + n;
    else
      value = "value " + std::to_string(n);
    EXPECT_TRUE(WriteSetting(k, value)) << k.Name();
    EXPECT_EQ(ReadSetting(k), value) << k.Name();
    // The raw file text is recorded, which shows bools stored as 0 or 1 and family members under
    // their numbered names.
    written.push_back(std::string(k.Section()) + "/" + k.Name() + "=" +
                      GetIniFile()->ReadString(k.Section(), k.Name(), "missing"));
  };
// VELM_INI_KEYS expands this macro once per key, so check runs for each key the macro lists.
#define VELM_CHECK_KEY(name, ...) check(key::name);
  VELM_INI_KEYS(VELM_CHECK_KEY)
#undef VELM_CHECK_KEY
  EXPECT_EQ(written, (std::vector<std::string>{
                         "fMain/Width=1001",
                         "fMain/Height=1002",
                         "fMain/Top=1003",
                         "fMain/Left=1004",
                         "Main/AutoUpdateEnable=0",
                         "Main/AutoUpdateInterval=1006",
                         "Main/OpenWindowMode=1007",
                         "Main/CloseWindowMode=1008",
                         "Main/PlayerInfo_LastName=value 9",
                         "Main/Build3=value 10",
                         "Main/CurrentVersion=value 11",
                         "Main/UpdatedSuccessfully=1",
                         "Main/UpdateConnections=1013",
                         "Main/FailedClientFile=value 14",
                         "Main/ClientUpdateUndone=value 15",
                         "OpenUrl/Count=1016",
                         "OpenUrl/Url3=value 17",
                         "Transport/UseProxy=1",
                         "Transport/ProxyAddress=value 19",
                         "Transport/ProxyPort=1020",
                         "Transport/UseProxyAuth=1",
                         "Transport/ProxyUserName=value 22",
                         "Transport/ProxyPassword=value 23",
                     }));
  // The other members of a family keep their default; a reader's own default stands in for the
  // table's.
  EXPECT_EQ(ReadSetting(key::Build[1]), "-1");
  // Url4 was never written, so the caller's fallback wins over the table's empty default.
  EXPECT_EQ(ReadSetting(*GetIniFile(), key::Url[4], "fallback"), "fallback");
  // Once a value is stored, the caller's 8080 goes unused and the written 1020 comes back.
  EXPECT_EQ(ReadSetting(*GetIniFile(), key::ProxyPort, 8080), 1020);
}
