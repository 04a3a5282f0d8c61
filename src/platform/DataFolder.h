// Where the program keeps what it writes: the settings file, the logs, the pub/ mirror and the
// player's plug-ins. A program folder the user may write (the portable folder) keeps them beside
// the executable. An installed program (the Debian package, or any folder the user cannot write)
// keeps them in the user's data folder, $XDG_DATA_HOME/velmara/, and leaves updating the program
// itself to whoever installed it.
#pragma once

#include <string>
#include <vector>

namespace velm {

// The file an installing package puts into the program folder. Root may write every folder, so
// writability alone would let a client started by root write into the package's files.
inline constexpr const char* kInstalledMarkerName = "installed-by-package";
// The user's data folder's name below $XDG_DATA_HOME.
inline constexpr const char* kUserDataFolderName = "velmara";
// The player's plug-ins below the data folder, and the shared ones below the program folder, in
// the installed layout.
inline constexpr const char* kPluginsFolderName = "plugins";

// True when the program folder holds the marker or the effective user cannot write it.
bool IsInstalledLayout();
// The folder of the settings file, the logs, pub/ and the current folder, with a trailing "/":
// ExeDir() in the portable layout; the user's data folder (XDG_DATA_HOME, an absolute path, or
// else ~/.local/share, then "velmara/") in the installed layout.
std::string DataDir();
// The folders plug-ins come from, in the order in which a name is looked up (the first folder
// with a file of that name wins): the current folder in the portable layout; DataDir() +
// "plugins/", then ExeDir() + "plugins/" in the installed layout.
std::vector<std::string> PluginDirs();
// Why the installed layout's data folder cannot be used, in Russian (UTF-8), for the player:
// it is a symbolic link, is not a folder of the effective user's own, or others may write it
// (the settings, the logs and the plug-ins that would load live there). Empty when it can be
// used or does not exist yet, and always in the portable layout.
std::string DataDirRefusal();
// Creates DataDir() and, in the installed layout, its plug-ins folder, each with mode 0700 when
// missing. False when the data folder cannot be made or is refused (DataDirRefusal).
bool PrepareDataDir();
// Makes DataDir() the current folder; false when that fails.
bool SetCurrentDirToDataDir();

}  // namespace velm
