/*
 * Tests the module list that brings up process-wide parts. Constructing TProcessModules runs each
 * init in list order, and leaving its scope runs the finis in reverse. An init that throws makes
 * the constructor undo the modules already started before the exception leaves. The core list
 * keeps the global settings and history objects alive only for that scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AppSettings.h"
#include "common/UrlHistory.h"
#include "engine/ProcessModules.h"
#include "platform/ProgramPath.h"
#include "support/TestFolder.h"

using namespace velm;

namespace {
// Shared by the init and fini functions so the order of calls can be compared; cleared before each
// check.
std::vector<std::string> gTrace;
void InitA() {
  gTrace.push_back("+A");
}
void FiniA() {
  gTrace.push_back("-A");
}
void InitB() {
  gTrace.push_back("+B");
}
void FiniB() {
  gTrace.push_back("-B");
}
void InitFail() {
  throw std::runtime_error("cannot start");
}
}  // namespace

TEST(ProcessModules, ReverseOrderAndReleaseOnFailure) {
  gTrace.clear();
  {
    // Module C has neither init nor fini, so it adds nothing to the trace.
    TProcessModules modules(
        {{1, "A", InitA, FiniA}, {2, "B", InitB, FiniB}, {3, "C", nullptr, nullptr}});
  }
  EXPECT_EQ(gTrace, (std::vector<std::string>{"+A", "+B", "-B", "-A"}));
  gTrace.clear();
  EXPECT_THROW(TProcessModules({{1, "A", InitA, FiniA}, {2, "X", InitFail, FiniB}}),
               std::runtime_error);
  // X's fini (FiniB) never runs because its own init failed; only A is undone.
  EXPECT_EQ(gTrace, (std::vector<std::string>{"+A", "-A"}));

  // Adding a row with order 6 must still give a list sorted from 1 to 11.
  auto rows = ProcessModulesWith({{6, "IETab", nullptr, nullptr}});
  std::vector<int> orders;
  for (const auto& r : rows) orders.push_back(r.Order);
  EXPECT_TRUE(std::is_sorted(orders.begin(), orders.end()));
  EXPECT_EQ(rows.front().Order, 1);
  EXPECT_EQ(rows.back().Order, 11);
}

TEST(ProcessModules, CoreModulesComeAndGo) {
  test::TTestProgramFolder folder;
  {
    TProcessModules modules(CoreProcessModules());
    ASSERT_NE(AppSettings, nullptr);
    ASSERT_NE(UrlHistory, nullptr);
    EXPECT_EQ(ExpandFileName("x"), folder.Path("x"));
  }
  EXPECT_EQ(AppSettings, nullptr);
  EXPECT_EQ(UrlHistory, nullptr);
}
