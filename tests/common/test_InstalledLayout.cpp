// An installed program writes nothing beside its executable: the Common module makes the user's
// data folder and works there, and the settings file, the logs and the mirror all follow it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/AppSettings.h"
#include "common/Debug.h"
#include "common/IniFile.h"
#include "platform/DataFolder.h"
#include "platform/ProgramPath.h"
#include "support/TestFolder.h"

using namespace velm;

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(entry.path().string().substr(folder.size()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(InstalledLayout, SettingsLogsAndMirrorLiveInTheUsersDataFolder) {
  test::TInstalledProgramFolder program;
  const std::string data = program.DataDir();
  ASSERT_FALSE(test::FileExists(data));

  InitializeCommon();
  ASSERT_NE(Debug, nullptr);
  EXPECT_TRUE(test::FileExists(data + "plugins"));
  EXPECT_EQ(ExpandFileName("x"), data + "x");
  EXPECT_EQ(Debug->LogFileName, data + "VelmC2.log");
  Debug->LogInfo("started");
  GetIniFile()->WriteInteger("Main", "AutoUpdateInterval", 5);
  TDebug proxyLog("LocalProxy.log");
  proxyLog.WriteLine("relay");
  // The headless tool's name for the client's settings file lands in the same place.
  SetIniFileName("VelmC2.ini");
  EXPECT_EQ(GetIniFile()->ReadInteger("Main", "AutoUpdateInterval", 0), 5);
  SetIniFileName("");
  TVelmAppSettings settings;
  EXPECT_EQ(settings.LocalRoot, data + "pub");
  FinalizeCommon();

  EXPECT_EQ(FilesIn(data),
            (std::vector<std::string>{"LocalProxy.log", "VelmC2.ini", "VelmC2.log", "plugins"}));
  EXPECT_EQ(FilesIn(program.Dir()), std::vector<std::string>{kInstalledMarkerName});
}
