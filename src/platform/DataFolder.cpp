#include "platform/DataFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/ProgramPath.h"

namespace velm {
namespace {

struct TLayout {
  bool Installed = false;
  std::string DataDir;
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The user's home: HOME, or the password database's entry of the effective user.
std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty() && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// $XDG_DATA_HOME/velmara/; a relative XDG_DATA_HOME is to be ignored, as the base directory
// rules say. Empty when there is no home to put it in.
std::string UserDataDir() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = HomeDir();
    if (home.empty()) return {};
    base = WithSlash(home) + ".local/share";
  }
  return WithSlash(base) + kUserDataFolderName + "/";
}

bool InstalledProgramFolder(const std::string& exeDir) {
  if (exeDir.empty()) return false;
  if (access((exeDir + kInstalledMarkerName).c_str(), F_OK) == 0) return true;
  // The effective user decides, as it is the one who would write.
  return faccessat(AT_FDCWD, exeDir.c_str(), W_OK, AT_EACCESS) != 0;
}

struct TLayoutCache {
  std::mutex Mutex;
  std::string Key;
  TLayout Layout;
};

// Made on first use and never freed: the folder is asked for before main (by code that runs in
// static initialisers) and while the process ends (by the last log lines).
TLayoutCache& Cache() {
  static TLayoutCache* cache = new TLayoutCache;
  return *cache;
}

// Decided once for each executable path and environment, so that a run never moves its files;
// tests that place the executable elsewhere or change the environment get a new decision.
TLayout Layout() {
  const std::string exeDir = ExeDir();
  const std::string key = exeDir + '\n' + Env("XDG_DATA_HOME") + '\n' + Env("HOME");
  TLayoutCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.Mutex);
  if (key != cache.Key) {
    cache.Key = key;
    cache.Layout = {};
    cache.Layout.Installed = InstalledProgramFolder(exeDir);
    // Without a home the program folder stays the answer: writes there fail and are lost, as
    // with any settings file that cannot be written.
    const std::string user = cache.Layout.Installed ? UserDataDir() : std::string();
    cache.Layout.DataDir = user.empty() ? exeDir : user;
  }
  return cache.Layout;
}

std::string CurrentFolder() {
  std::unique_ptr<char, void (*)(void*)> cwd(getcwd(nullptr, 0), std::free);
  return cwd ? WithSlash(cwd.get()) : std::string("./");
}

// mkdir -p with mode 0700 for every folder it makes.
bool MakeFolders(const std::string& folder) {
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsInstalledLayout() {
  return Layout().Installed;
}

std::string DataDir() {
  return Layout().DataDir;
}

std::vector<std::string> PluginDirs() {
  const TLayout layout = Layout();
  if (!layout.Installed) return {CurrentFolder()};
  return {layout.DataDir + kPluginsFolderName + "/", ExeDir() + kPluginsFolderName + "/"};
}

std::string DataDirRefusal() {
  const TLayout layout = Layout();
  if (!layout.Installed || layout.DataDir.empty()) return {};
  std::string folder = layout.DataDir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return {};  // made on the first start
  const std::string text = "Папка данных " + folder + " не используется: ";
  if (S_ISLNK(st.st_mode))
    return text + "это символическая ссылка. Удалите ссылку, при запуске будет создана папка.";
  if (!S_ISDIR(st.st_mode)) return text + "это не папка.";
  if (st.st_uid != geteuid())
    return text + "она принадлежит другому пользователю. Удалите или переименуйте её.";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return text + "в неё могут писать другие пользователи. Выполните: chmod 700 " + folder;
  return {};
}

bool PrepareDataDir() {
  const TLayout layout = Layout();
  if (!layout.Installed) return true;
  if (!DataDirRefusal().empty()) return false;
  if (!MakeFolders(layout.DataDir)) return false;
  // Made by us just now or checked above; a link made in between is still refused.
  if (!DataDirRefusal().empty()) return false;
  MakeFolders(layout.DataDir + kPluginsFolderName + "/");
  return true;
}

bool SetCurrentDirToDataDir() {
  const std::string dir = DataDir();
  return !dir.empty() && chdir(dir.c_str()) == 0;
}

}  // namespace velm
