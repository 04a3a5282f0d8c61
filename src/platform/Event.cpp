#include "platform/Event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velm {

// One mutex guards every event's state, so that a wait on two events is as simple as a wait on
// one; each waiting thread has a condition of its own, and setting an event wakes only the
// threads waiting on that event (a pool of idle workers is not woken for another's hand-over).
struct TEvent::TWaiter {
  std::condition_variable Cond;
};

namespace {

std::mutex gEventMutex;

template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond, int timeoutMs,
               Pred pred) {
  if (timeoutMs < 0) {
    cond.wait(lock, pred);
    return true;
  }
  return cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

TEvent::TEvent(bool manualReset, bool initialState)
    : fManualReset(manualReset), fState(initialState) {}

TEvent::~TEvent() {
  std::unique_lock<std::mutex> lock(gEventMutex);
  fDestroyed = true;
  WakeLocked();
  // A thread woken by the end still reads this event: it is let out before the event goes.
  TWaiter ending;
  fEnding = &ending;
  ending.Cond.wait(lock, [&] { return fWaiters.empty(); });
}

void TEvent::WakeLocked() {
  for (TWaiter* waiter : fWaiters) waiter->Cond.notify_one();
}

void TEvent::AddWaiterLocked(TWaiter* waiter) {
  fWaiters.push_back(waiter);
}

void TEvent::RemoveWaiterLocked(TWaiter* waiter) {
  fWaiters.erase(std::remove(fWaiters.begin(), fWaiters.end(), waiter), fWaiters.end());
  if (fEnding && fWaiters.empty()) fEnding->Cond.notify_one();
}

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(gEventMutex);
  fState = true;
  WakeLocked();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(gEventMutex);
  fState = false;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(gEventMutex);
  return fState;
}

bool TEvent::TakeLocked() {
  if (!fState) return false;
  if (!fManualReset) fState = false;
  return true;
}

TWaitResult TEvent::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> lock(gEventMutex);
  TWaiter me;
  AddWaiterLocked(&me);
  const bool woken = WaitUntil(lock, me.Cond, timeoutMs, [&] { return fState || fDestroyed; });
  RemoveWaiterLocked(&me);
  if (!woken) return TWaitResult::Timeout;
  if (fDestroyed && !fState) return TWaitResult::Abandoned;
  TakeLocked();
  return TWaitResult::Signaled;
}

TWaitResult TEvent::WaitForEither(TEvent& a, TEvent& b, int timeoutMs, int& index) {
  std::unique_lock<std::mutex> lock(gEventMutex);
  TWaiter me;
  a.AddWaiterLocked(&me);
  b.AddWaiterLocked(&me);
  auto ready = [&] { return a.fState || b.fState || a.fDestroyed || b.fDestroyed; };
  const bool woken = WaitUntil(lock, me.Cond, timeoutMs, ready);
  a.RemoveWaiterLocked(&me);
  b.RemoveWaiterLocked(&me);
  if (!woken) return TWaitResult::Timeout;
  if (a.TakeLocked()) {
    index = 0;
  } else if (b.TakeLocked()) {
    index = 1;
  } else {
    return TWaitResult::Abandoned;
  }
  return TWaitResult::Signaled;
}

}  // namespace velm
