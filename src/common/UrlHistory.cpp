/*
 * Keeps the open-URL history in a heap vector that InitializeOpenUrl creates and fills and
 * FinalizeOpenUrl frees; Load and Save need it to exist.
 */
#include "common/UrlHistory.h"

#include <algorithm>

#include "common/IniKeys.h"

namespace velm {

std::vector<std::string>* UrlHistory = nullptr;

namespace {
// A damaged Count must not make the start-up read millions of keys.
constexpr int kMaxUrlHistory = 10000;
}  // namespace

void LoadUrlHistory() {
  auto ini = GetIniFile();
  // A negative Count loads no entries.
  int n = std::min(ReadSetting(*ini, key::UrlCount), kMaxUrlHistory);
  for (int i = 0; i < n; ++i) UrlHistory->push_back(ReadSetting(*ini, key::Url[i]));
}

void SaveUrlHistory() {
  auto ini = GetIniFile();
  // Entries beyond a shorter new Count stay in the file but are never read back.
  WriteSetting(*ini, key::UrlCount, static_cast<int32_t>(UrlHistory->size()));
  for (size_t i = 0; i < UrlHistory->size(); ++i)
    WriteSetting(*ini, key::Url[static_cast<int>(i)], (*UrlHistory)[i]);
}

void InitializeOpenUrl() {
  if (UrlHistory) return;
  UrlHistory = new std::vector<std::string>();
  LoadUrlHistory();
}

void FinalizeOpenUrl() {
  delete UrlHistory;
  UrlHistory = nullptr;
}

}  // namespace velm
