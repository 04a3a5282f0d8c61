#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/Event.h"

using namespace velm;

TEST(Event, ManualAndAutoReset) {
  TEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(10), TWaitResult::Timeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::Signaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::Signaled);
  manual.ResetEvent();
  EXPECT_FALSE(manual.IsSet());

  TEvent autoReset(false, true);
  EXPECT_EQ(autoReset.WaitFor(0), TWaitResult::Signaled);
  EXPECT_EQ(autoReset.WaitFor(0), TWaitResult::Timeout);
}

TEST(Event, WaitForEitherWakesForTheSecond) {
  TEvent a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.SetEvent();
  });
  int index = -1;
  EXPECT_EQ(TEvent::WaitForEither(a, b, 5000, index), TWaitResult::Signaled);
  EXPECT_EQ(index, 1);
  t.join();
}

// Setting one event wakes the threads waiting on it: each of many waiting threads wakes for its
// own event and takes it.
TEST(Event, EachOfManyWaitersWakesForItsOwnEvent) {
  constexpr int kThreads = 16;
  std::vector<std::unique_ptr<TEvent>> events;
  for (int i = 0; i < kThreads; ++i) events.push_back(std::make_unique<TEvent>(false, false));
  TEvent never;
  std::vector<int> woken(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      int index = -1;
      if (TEvent::WaitForEither(*events[i], never, 5000, index) == TWaitResult::Signaled)
        woken[i] = index;
    });
  for (int i = kThreads - 1; i >= 0; --i) events[i]->SetEvent();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(woken[i], 0) << i;
  // Every auto-reset event was taken by its own waiter alone.
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(events[i]->IsSet()) << i;
}
