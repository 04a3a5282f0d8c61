/*
 * Builds the single process-wide TOptions, filling its in-memory map from the INI file so that
 * later Gets of these four keys do not read the file.
 */
#include "common/Options.h"

#include <algorithm>

namespace velm {

TOptions* Options = nullptr;

TOptions::TOptions() {
  auto ini = GetIniFile();
  auto keep = [this](auto k, auto value) { fValues[{k.Id, k.Number}] = value; };
  keep(key::AutoUpdateEnable, ReadSetting(*ini, key::AutoUpdateEnable));
  // An interval of 0 or below in the file is kept as 1 minute.
  keep(key::AutoUpdateInterval, std::max(1, ReadSetting(*ini, key::AutoUpdateInterval)));
  keep(key::OpenWindowMode, ReadSetting(*ini, key::OpenWindowMode));
  keep(key::CloseWindowMode, ReadSetting(*ini, key::CloseWindowMode));
}

void InitializeVelmOptions() {
  if (!Options) Options = new TOptions();
}

void FinalizeVelmOptions() {
  delete Options;
  Options = nullptr;
}

}  // namespace velm
