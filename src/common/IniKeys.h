// Every section and key of the program's INI file, in one table: where each key lives, its type
// and its default. Code reads and writes a setting through its row (ReadSetting, WriteSetting,
// the typed keys of namespace key), so a key's name and default are written once, here.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/IniFile.h"

namespace velm {

enum class TIniType { Bool, Integer, String };

// A key name ending in "#" is a numbered family: "Url#" stands for Url0, Url1, ...
// A default of nullptr is the reader's own: the window's designed placement, or what the system
// proxy says. Defaults are written as the file holds them.
//
// clang-format off
//  name                 section      key                    type     default
#define VELM_INI_KEYS(X)                                                       \
  X(WindowWidth,         "fMain",     "Width",               Integer, nullptr) \
  X(WindowHeight,        "fMain",     "Height",              Integer, nullptr) \
  X(WindowTop,           "fMain",     "Top",                 Integer, nullptr) \
  X(WindowLeft,          "fMain",     "Left",                Integer, nullptr) \
  X(AutoUpdateEnable,    "Main",      "AutoUpdateEnable",    Bool,    "1")     \
  X(AutoUpdateInterval,  "Main",      "AutoUpdateInterval",  Integer, "10")    \
  X(OpenWindowMode,      "Main",      "OpenWindowMode",      Integer, "0")     \
  X(CloseWindowMode,     "Main",      "CloseWindowMode",     Integer, "0")     \
  X(PlayerInfoLastName,  "Main",      "PlayerInfo_LastName", String,  "")      \
  X(Build,               "Main",      "Build#",              String,  "-1")    \
  X(CurrentVersion,      "Main",      "CurrentVersion",      String,  "")      \
  X(UpdatedSuccessfully, "Main",      "UpdatedSuccessfully", Bool,    "0")     \
  X(UpdateConnections,   "Main",      "UpdateConnections",   Integer, "6")     \
  X(FailedClientFile,    "Main",      "FailedClientFile",    String,  "")      \
  X(ClientUpdateUndone,  "Main",      "ClientUpdateUndone",  String,  "")      \
  X(UrlCount,            "OpenUrl",   "Count",               Integer, "0")     \
  X(Url,                 "OpenUrl",   "Url#",                String,  "")      \
  X(UseProxy,            "Transport", "UseProxy",            Bool,    nullptr) \
  X(ProxyAddress,        "Transport", "ProxyAddress",        String,  nullptr) \
  X(ProxyPort,           "Transport", "ProxyPort",           Integer, nullptr) \
  X(UseProxyAuth,        "Transport", "UseProxyAuth",        Bool,    nullptr) \
  X(ProxyUserName,       "Transport", "ProxyUserName",       String,  nullptr) \
  X(ProxyPassword,       "Transport", "ProxyPassword",       String,  nullptr)
// clang-format on

// One row of the table.
struct TIniRow {
  const char* Section;
  const char* Key;
  TIniType Type;
  const char* Default;
};

enum class TIniKeyId {
#define VELM_INI_KEY_ID(name, section, key, type, def) name,
  VELM_INI_KEYS(VELM_INI_KEY_ID)
#undef VELM_INI_KEY_ID
};

inline constexpr TIniRow kIniKeys[] = {
#define VELM_INI_KEY_ROW(name, section, key, type, def) {section, key, TIniType::type, def},
    VELM_INI_KEYS(VELM_INI_KEY_ROW)
#undef VELM_INI_KEY_ROW
};

// The C++ type a key of each INI type is read as.
template <TIniType T>
using TIniValue =
    std::conditional_t<T == TIniType::Bool, bool,
                       std::conditional_t<T == TIniType::Integer, int32_t, std::string>>;

// A key of the table, typed by its row. A numbered family's member is key[n].
template <TIniType T>
struct TIniKey {
  TIniKeyId Id;
  int Number = -1;

  constexpr const TIniRow& Row() const { return kIniKeys[static_cast<int>(Id)]; }
  constexpr TIniKey operator[](int number) const { return {Id, number}; }
  // The key's name in the file ("Url" and 3 give "Url3").
  std::string Name() const {
    std::string name = Row().Key;
    if (!name.empty() && name.back() == '#') {
      name.pop_back();
      name += std::to_string(Number);
    }
    return name;
  }
  const char* Section() const { return Row().Section; }
};

namespace key {
#define VELM_INI_KEY_CONSTANT(name, section, key, type, def) \
  inline constexpr TIniKey<TIniType::type> name{TIniKeyId::name};
VELM_INI_KEYS(VELM_INI_KEY_CONSTANT)
#undef VELM_INI_KEY_CONSTANT
}  // namespace key

// The table's default of a key (a reader's-own default reads as false, 0 or empty).
template <TIniType T>
TIniValue<T> DefaultOf(TIniKey<T> k) {
  const char* text = k.Row().Default ? k.Row().Default : "";
  if constexpr (T == TIniType::String) {
    return text;
  } else {
    int value = 0;
    TryParseIniInteger(text, value);
    if constexpr (T == TIniType::Bool)
      return value != 0;
    else
      return value;
  }
}

// Reads a key; fallback stands in for the table's default (a reader's-own default).
template <TIniType T>
TIniValue<T> ReadSetting(const TIniFile& ini, TIniKey<T> k, const TIniValue<T>& fallback) {
  if constexpr (T == TIniType::Bool)
    return ini.ReadBool(k.Section(), k.Name(), fallback);
  else if constexpr (T == TIniType::Integer)
    return ini.ReadInteger(k.Section(), k.Name(), fallback);
  else
    return ini.ReadString(k.Section(), k.Name(), fallback);
}

template <TIniType T>
TIniValue<T> ReadSetting(const TIniFile& ini, TIniKey<T> k) {
  return ReadSetting(ini, k, DefaultOf(k));
}

// Writes a key at once; true when the file on disk holds it.
template <TIniType T>
bool WriteSetting(TIniFile& ini, TIniKey<T> k, const TIniValue<T>& value) {
  if constexpr (T == TIniType::Bool)
    return ini.WriteBool(k.Section(), k.Name(), value);
  else if constexpr (T == TIniType::Integer)
    return ini.WriteInteger(k.Section(), k.Name(), value);
  else
    return ini.WriteString(k.Section(), k.Name(), value);
}

// The same on a new INI object of the program's file.
template <TIniType T>
TIniValue<T> ReadSetting(TIniKey<T> k) {
  return ReadSetting(*GetIniFile(), k);
}
template <TIniType T>
bool WriteSetting(TIniKey<T> k, const TIniValue<T>& value) {
  auto ini = GetIniFile();
  return WriteSetting(*ini, k, value);
}

}  // namespace velm
