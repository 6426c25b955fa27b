// The layer's clock: the steady system clock, a fake clock that tests move, and waits measured on it.
#include "win/core/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace win;
using namespace std::chrono_literals;

// Checks the tick functions and clock waits, first against the running system clock and then
// against fake clocks that move only on request. A ScopedClock makes a fake clock current for its
// scope, and Sleep, GetTickCount64 and ClockCondition then follow it. Tests that block a second
// thread wait until it is registered with the fake clock before they advance it.
TEST(Clock, TheSystemClockIsSteadyAndTheTickCountIsItsLow32Bits) {
  const std::uint64_t before = GetTickCount64();
  const DWORD ticks = GetTickCount();
  const std::uint64_t after = GetTickCount64();
  EXPECT_LE(before, after);
  // Unsigned subtraction keeps this right across a wrap: with a low half of 0xFFFFFFFF before and
  // ticks of 0, the difference is 1.
  EXPECT_LE(static_cast<DWORD>(ticks - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));
  const auto start = std::chrono::steady_clock::now();
  Sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_GE(GetTickCount64(), after + 20);
}

TEST(Clock, AFakeClockMovesOnlyWhenAdvancedAndTheTickCountWraps) {
  const std::uint64_t start = 0xFFFFFFF0;
  FakeClock clock(start);
  {
    ScopedClock use(clock);
    EXPECT_EQ(GetTickCount64(), start);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    clock.Advance(0x20);
    EXPECT_EQ(GetTickCount64(), 0x100000010u);
    EXPECT_EQ(GetTickCount(), 0x10u);
    {
      FakeClock inner(5);
      ScopedClock nested(inner);
      EXPECT_EQ(GetTickCount64(), 5u);
    }
    EXPECT_EQ(GetTickCount64(), 0x100000010u);
  }
  // The clock still exists here, so its address cannot have been reused by the current one.
  EXPECT_NE(&GetClock(), &clock);
}

TEST(Clock, SleepOnAFakeClockEndsWhenTheClockHasMovedFarEnough) {
  FakeClock clock(1000);
  ScopedClock use(clock);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(500);
    woke = true;
  });
  // Without this the clock could move before Sleep reads it: starting at 1499, the sleep would end
  // at 1999, which the test never reaches, and join would hang.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 10s));
  clock.Advance(499);
  std::this_thread::sleep_for(20ms);  // gives a wrong early wake-up the chance to show
  EXPECT_FALSE(woke);
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(GetTickCount64(), 1500u);
}

TEST(Clock, AConditionWakesOnNotifyAndAtItsDeadline) {
  FakeClock clock;
  ScopedClock use(clock);
  std::mutex mutex;
  ClockCondition condition;
  bool flag = false;

  // Deadline: only the clock ends this wait.
  auto timed = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (GetTickCount64() < 300) condition.WaitUntil(lock, 300);
    return GetTickCount64();
  });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 10s));
  clock.Advance(300);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(timed.get(), 300u);

  // No deadline: a notification under the caller's lock ends it, however late it comes.
  auto untimed = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!flag) condition.WaitUntil(lock, ClockCondition::kNoDeadline);
    return true;
  });
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Set under the mutex, so the waiter cannot test the flag, miss the notification and then
    // block.
    flag = true;
  }
  condition.NotifyAll();
  ASSERT_EQ(untimed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(untimed.get());

  // A deadline already passed returns at once.
  std::unique_lock<std::mutex> lock(mutex);
  condition.WaitUntil(lock, 100);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(Clock, ASystemClockWaitEndsAtItsDeadline) {
  std::mutex mutex;
  ClockCondition condition;
  std::unique_lock<std::mutex> lock(mutex);
  const std::uint64_t deadline = GetTickCount64() + 30;
  // Caps the loop at 999 waits, so early returns cannot keep it spinning.
  int waits = 0;
  while (GetTickCount64() < deadline && ++waits < 1000) condition.WaitUntil(lock, deadline);
  EXPECT_GE(GetTickCount64(), deadline);
}

}  // namespace
