/*
 * Gives each test a temporary program folder that becomes the working directory and the reported
 * executable path, and removes it afterwards. Also provides guards that change TZ or another
 * environment variable and restore them. The installed variant adds a separate data home behind
 * XDG_DATA_HOME and a marker file. Plain helpers read and write whole files.
 */
#include "support/TestFolder.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/DataFolder.h"
#include "platform/ProgramPath.h"

namespace velm::test {

TTestProgramFolder::TTestProgramFolder(const std::string& exeName) {
  char tmpl[] = "/tmp/velm-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the template is a writable array.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fDir = std::string(tmpl) + "/";
  fExePath = fDir + exeName;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) fOldCwd = cwd;
  // The executable path is overridden before changing directory and reset in the destructor.
  OverrideExePathForTesting(fExePath);
  if (chdir(fDir.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TTestProgramFolder::~TTestProgramFolder() {
  OverrideExePathForTesting("");
  if (!fOldCwd.empty() && chdir(fOldCwd.c_str()) != 0) {
  }
  std::error_code ec;
  // Owner permissions are added first so that folders a test made read-only can still be removed.
  // The error_code forms never throw from the destructor.
  std::filesystem::permissions(fDir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(fDir, ec);
}

TScopedTimeZone::TScopedTimeZone(const char* tz) {
  const char* old = std::getenv("TZ");
  fHad = old != nullptr;
  if (old) fOld = old;
  setenv("TZ", tz, 1);
  // tzset makes the C library read TZ again, so local-time conversions change at once.
  tzset();
}

TScopedTimeZone::~TScopedTimeZone() {
  if (fHad)
    setenv("TZ", fOld.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TScopedEnv::TScopedEnv(const char* name, std::optional<std::string> value) : fName(name) {
  // fOld stays empty when the variable was unset, so the destructor unsets it rather than setting
  // it to an empty value.
  if (const char* old = std::getenv(name)) fOld = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TScopedEnv::~TScopedEnv() {
  if (fOld)
    setenv(fName, fOld->c_str(), 1);
  else
    unsetenv(fName);
}

TInstalledProgramFolder::TInstalledProgramFolder(const std::string& exeName)
    : TTestProgramFolder(exeName) {
  char tmpl[] = "/tmp/velm-data-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fDataHome = tmpl;
  fDataDir = fDataHome + "/" + kUserDataFolderName + "/";
  // XDG_DATA_HOME points at the new data home for as long as this object lives.
  fXdg.emplace("XDG_DATA_HOME", fDataHome);
  // The empty marker file is placed in the program folder.
  WriteWholeFile(Path(kInstalledMarkerName), "");
}

TInstalledProgramFolder::~TInstalledProgramFolder() {
  // The variable is restored before the data home is removed. The base destructor then resets the
  // program folder.
  fXdg.reset();
  std::error_code ec;
  std::filesystem::remove_all(fDataHome, ec);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  // Missing parent folders are created first. The file is truncated, so it ends up holding exactly
  // bytes.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder gives an empty list instead of throwing. The names are sorted so comparisons
  // do not depend on directory order.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velm::test
