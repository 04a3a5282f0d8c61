// Which folder the program writes to: beside a program folder the user may write, else the
// user's data folder, made on the first start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/DataFolder.h"
#include "platform/ProgramPath.h"
#include "support/TestFolder.h"

using namespace velm;

namespace {

// A fresh folder under /tmp, removed at the end of the scope.
class TTempDir {
 public:
  TTempDir() {
    char tmpl[] = "/tmp/velm-home-XXXXXX";
    if (mkdtemp(tmpl)) fDir = std::string(tmpl) + "/";
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fDir, ec);
  }
  const std::string& Dir() const { return fDir; }

 private:
  std::string fDir;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(DataFolder, AWritableProgramFolderKeepsEverythingBesideTheExecutable) {
  test::TTestProgramFolder program;
  TTempDir home;
  test::TScopedEnv xdg("XDG_DATA_HOME", home.Dir() + "data");
  EXPECT_FALSE(IsInstalledLayout());
  EXPECT_EQ(DataDir(), program.Dir());
  EXPECT_EQ(PluginDirs(), std::vector<std::string>{program.Dir()});
  EXPECT_TRUE(PrepareDataDir());
  EXPECT_FALSE(test::FileExists(home.Dir() + "data"));
}

// The package's marker: the user's folder even for root, who may write every folder.
TEST(DataFolder, AnInstalledProgramUsesTheUsersDataFolderMadeOnTheFirstStart) {
  TTempDir home;
  test::TTestProgramFolder program;
  test::WriteWholeFile(program.Path(kInstalledMarkerName), "");
  struct TCase {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {
      {home.Dir() + "xdg", home.Dir() + "xdg/velmara/"},
      {home.Dir() + "xdg/", home.Dir() + "xdg/velmara/"},
      // Unset, empty or relative: the default below the home.
      {std::nullopt, home.Dir() + ".local/share/velmara/"},
      {"", home.Dir() + ".local/share/velmara/"},
      {"relative/data", home.Dir() + ".local/share/velmara/"},
  };
  test::TScopedEnv homeEnv("HOME", home.Dir());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    test::TScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_TRUE(IsInstalledLayout());
    EXPECT_EQ(DataDir(), c.expected);
    EXPECT_EQ(PluginDirs(),
              (std::vector<std::string>{c.expected + "plugins/", program.Dir() + "plugins/"}));
    ASSERT_TRUE(PrepareDataDir());
    EXPECT_EQ(ModeOf(c.expected), 0700u);
    EXPECT_EQ(ModeOf(c.expected + "plugins"), 0700u);
    ASSERT_TRUE(SetCurrentDirToDataDir());
    EXPECT_EQ(ExpandFileName("x"), c.expected + "x");
    std::filesystem::remove_all(c.expected);
  }
  ASSERT_EQ(chdir(program.Dir().c_str()), 0);
}

// A folder the user cannot write, without any marker: the check is the effective user's. Run in
// a child that drops to "nobody" when the tests run as root, for whom no folder is read-only.
TEST(DataFolder, AFolderTheUserCannotWriteCountsAsInstalled) {
  test::TTestProgramFolder program;
  const std::string data = "/tmp/velm-test-nobody-" + std::to_string(getpid());
  ASSERT_EQ(chmod(program.Dir().c_str(), 0555), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const bool ok = IsInstalledLayout() && DataDir() == data + "/velmara/" && PrepareDataDir() &&
                    ModeOf(data + "/velmara/plugins") == 0700;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(data);
  chmod(program.Dir().c_str(), 0755);
}
