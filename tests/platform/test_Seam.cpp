#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Seam.h"

using namespace velm;

TEST(Seam, DefaultUntilAHandlerIsInstalledAndSetGivesBackThePrevious) {
  TSeam<int(int)> seam;
  EXPECT_EQ(seam.Call(5), 0);  // no handler: the empty value
  EXPECT_EQ(seam.CallOr([](int x) { return -x; }, 5), -5);
  EXPECT_FALSE(seam.Set([](int x) { return x * 2; }));
  EXPECT_EQ(seam.CallOr([](int x) { return -x; }, 5), 10);
  auto previous = seam.Set(nullptr);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous(4), 8);
  EXPECT_EQ(seam.Call(5), 0);
}

TEST(Seam, AHandlerMayReplaceItselfAndCallsFromOtherThreadsSeeAWholeHandler) {
  TSeam<void(std::string&)> seam;
  seam.Set([&seam](std::string& s) {
    s += "first";
    seam.Set([](std::string& t) { t += "second"; });  // no deadlock: called outside the lock
  });
  std::string text;
  seam.Call(text);
  seam.Call(text);
  EXPECT_EQ(text, "firstsecond");

  // One thread installs while others call: each call runs one whole handler.
  TSeam<int()> counter;
  std::thread installer([&] {
    for (int i = 0; i < 2000; ++i) counter.Set([i] { return i % 2 ? 1 : 2; });
  });
  std::vector<std::thread> callers;
  std::vector<int> bad(2, 0);
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int v = counter.Call();
        if (v < 0 || v > 2) ++bad[t];
      }
    });
  installer.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad, (std::vector<int>{0, 0}));
}
