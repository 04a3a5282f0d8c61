// The user's client options, section "Main" of the INI file; every change writes its key at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "common/IniKeys.h"

namespace velm {

class TOptions {
 public:
  // Reads the four option keys from one INI object with the table's defaults; an interval below
  // 1 is read as 1.
  TOptions();

  // Any key of the INI table: the option's value in memory, or, for a key the options do not
  // hold, the file's. Safe from any thread.
  template <TIniType T>
  TIniValue<T> Get(TIniKey<T> k) const {
    {
      std::lock_guard<std::mutex> lock(fLock);
      auto found = fValues.find({k.Id, k.Number});
      if (found != fValues.end()) return std::get<TIniValue<T>>(found->second);
    }
    return ReadSetting(k);
  }
  // Keeps the value and writes its key at once, whether or not it changed.
  template <TIniType T>
  void Set(TIniKey<T> k, const TIniValue<T>& value) {
    {
      std::lock_guard<std::mutex> lock(fLock);
      fValues[{k.Id, k.Number}] = value;
    }
    WriteSetting(k, value);
  }

  bool AutoUpdateEnable() const { return Get(key::AutoUpdateEnable); }
  int32_t AutoUpdateInterval() const { return Get(key::AutoUpdateInterval); }
  int32_t OpenWindowMode() const { return Get(key::OpenWindowMode); }
  int32_t CloseWindowMode() const { return Get(key::CloseWindowMode); }

  void SetAutoUpdateEnable(bool value) { Set(key::AutoUpdateEnable, value); }
  void SetAutoUpdateInterval(int32_t minutes) { Set(key::AutoUpdateInterval, minutes); }
  void SetOpenWindowMode(int32_t mode) { Set(key::OpenWindowMode, mode); }
  void SetCloseWindowMode(int32_t mode) { Set(key::CloseWindowMode, mode); }

 private:
  mutable std::mutex fLock;
  std::map<std::pair<TIniKeyId, int>, std::variant<bool, int32_t, std::string>> fValues;
};

inline const int32_t kDefaultAutoUpdateInterval = DefaultOf(key::AutoUpdateInterval);

extern TOptions* Options;
void InitializeVelmOptions();
void FinalizeVelmOptions();

}  // namespace velm
