// Test helpers: a temporary program folder that stands for the executable's folder, a fixed time
// zone, whole-file reads and writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velm::test {

// A fresh folder under /tmp; "the executable" is placed in it (OverrideExePathForTesting) and it
// becomes the current folder. Everything is removed and restored at the end of the scope.
class TTestProgramFolder {
 public:
  explicit TTestProgramFolder(const std::string& exeName = "VelmC2");
  ~TTestProgramFolder();
  TTestProgramFolder(const TTestProgramFolder&) = delete;
  TTestProgramFolder& operator=(const TTestProgramFolder&) = delete;

  // The folder with a trailing "/".
  const std::string& Dir() const { return fDir; }
  std::string Path(const std::string& relative) const { return fDir + relative; }
  const std::string& ExePath() const { return fExePath; }

 private:
  std::string fDir;
  std::string fExePath;
  std::string fOldCwd;
};

// Sets TZ for the scope (for example "<+03>-3") and restores the previous value.
class TScopedTimeZone {
 public:
  explicit TScopedTimeZone(const char* tz);
  ~TScopedTimeZone();

 private:
  bool fHad;
  std::string fOld;
};

// Sets an environment variable for the scope (nullopt: unsets it) and restores it.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, std::optional<std::string> value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* fName;
  std::optional<std::string> fOld;
};

// A program folder of an installed program: the package's marker in it, and the user's data
// folder ($XDG_DATA_HOME/velmara/) in a fresh folder of its own. Both go at the end of the scope.
class TInstalledProgramFolder : public TTestProgramFolder {
 public:
  explicit TInstalledProgramFolder(const std::string& exeName = "VelmC2");
  ~TInstalledProgramFolder();

  // The user's data folder with a trailing "/".
  const std::string& DataDir() const { return fDataDir; }

 private:
  std::string fDataHome;
  std::string fDataDir;
  std::optional<TScopedEnv> fXdg;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// The names in a folder, hidden ones included, sorted; none when it does not exist.
std::vector<std::string> FolderEntries(const std::string& dir);

}  // namespace velm::test
