// Which folder the program writes to: beside a program folder the user may write, else the
// user's data folder, made on the first start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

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

// The installed layout's data folder holds the settings, the logs and the plug-ins that load: one
// that is a link, another user's, or open to others' writes is refused with the reason, and
// nothing is made in it.
TEST(DataFolder, ADataFolderThatIsALinkAnotherUsersOrWritableByOthersIsRefused) {
  TTempDir home;
  test::TTestProgramFolder program;
  test::WriteWholeFile(program.Path(kInstalledMarkerName), "");
  test::TScopedEnv xdg("XDG_DATA_HOME", home.Dir() + "data");
  const std::string data = home.Dir() + "data/velmara";
  ASSERT_TRUE(IsInstalledLayout());
  EXPECT_EQ(DataDirRefusal(), "");  // not there yet: made on the first start
  ASSERT_TRUE(PrepareDataDir());
  EXPECT_EQ(DataDirRefusal(), "");

  const struct {
    const char* What;
    std::function<void()> Make;
    const char* Reason;
    bool NeedsRoot;
  } cases[] = {
      {"a link",
       [&] {
         std::filesystem::create_directories(home.Dir() + "elsewhere");
         ASSERT_EQ(symlink((home.Dir() + "elsewhere").c_str(), data.c_str()), 0);
       },
       "это символическая ссылка", false},
      {"writable by others",
       [&] {
         mkdir(data.c_str(), 0700);
         chmod(data.c_str(), 0777);
       },
       "в неё могут писать другие пользователи", false},
      {"writable by the group",
       [&] {
         mkdir(data.c_str(), 0700);
         chmod(data.c_str(), 0770);
       },
       "в неё могут писать другие пользователи", false},
      {"another user's",
       [&] {
         mkdir(data.c_str(), 0700);
         ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
       },
       "она принадлежит другому пользователю", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.NeedsRoot && geteuid() != 0) continue;
    std::filesystem::remove_all(data);
    c.Make();
    const std::string refusal = DataDirRefusal();
    EXPECT_NE(refusal.find(data), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(c.Reason), std::string::npos) << refusal;
    EXPECT_FALSE(PrepareDataDir());
    EXPECT_FALSE(test::FileExists(data + "/plugins"));
  }
  std::filesystem::remove(data);
  std::filesystem::remove_all(home.Dir() + "elsewhere");
}
