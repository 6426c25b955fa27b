// Window timers on an injected clock: order, coalescing, low priority, restart and kill, wake-ups.
#include "win/ui/Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"

namespace {

using namespace win;
using namespace std::chrono_literals;
using uitest::Handler;
using uitest::MakeWindow;

// A window on this thread whose WM_TIMER messages are noted with the clock's time.
struct TimerWindow {
  // Pairs of time and timer id, in the order the messages were dispatched.
  std::vector<std::pair<std::uint64_t, UINT_PTR>> fired;
  Handler handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_TIMER) fired.emplace_back(GetTickCount64(), static_cast<UINT_PTR>(w));
    return DefWindowProc(h, m, w, l);
  };
  // Declared after handler because members are initialised in order and the window is given the
  // handler's address. The lambda also holds this, so the struct must not be copied or moved.
  HWND hwnd = MakeWindow(&handler);
  // Runs before the members are destroyed, so the handler still exists for messages sent during
  // destruction.
  ~TimerWindow() { DestroyWindow(hwnd); }
};

// Dispatches everything that is waiting; bounded.
int Drain() {
  MSG msg;
  int n = 0;
  // The limit ends the loop even if a timer stays due, so a failing test reports a count instead
  // of hanging.
  while (n < 1000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    DispatchMessage(&msg);
    ++n;
  }
  return n;
}

TEST(Timer, TimersFireInTheOrderTheyFallDue) {
  FakeClock clock;
  ScopedClock use(clock);
  TimerWindow w;
  // The periods are multiples of the 10 ms step, so each due time is met exactly. Some coincide:
  // at 200 both timer 1 (2 x 100) and timer 3 (5 x 40) are due.
  const std::vector<std::pair<UINT_PTR, std::uint64_t>> timers = {{1, 100}, {2, 250}, {3, 40}};
  for (auto [id, period] : timers) ASSERT_EQ(SetTimer(w.hwnd, id, static_cast<UINT>(period)), id);
  for (int step = 0; step < 60; ++step) {
    clock.Advance(10);
    Drain();
  }
  // Oracle: each timer at every multiple of its period; at equal times, in the order they were set.
  std::vector<std::pair<std::uint64_t, UINT_PTR>> expected;
  for (auto [id, period] : timers) {
    for (std::uint64_t t = period; t <= 600; t += period) expected.emplace_back(t, id);
  }
  // Only times are compared, and the stable sort keeps equal ones in the order of timers: (200, 1)
  // stays before (200, 3).
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(w.fired, expected);
}

TEST(Timer, ALateTimerGivesOneMessageAndCountsItsNextPeriodFromThen) {
  FakeClock clock;
  ScopedClock use(clock);
  TimerWindow w;
  SetTimer(w.hwnd, 9, 100);
  // Ten whole periods have passed, yet one message is expected. The next is due at 1050 + 100 =
  // 1150, not at 1100.
  clock.Advance(1050);
  EXPECT_EQ(Drain(), 1);
  clock.Advance(99);
  EXPECT_EQ(Drain(), 0);
  clock.Advance(1);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(w.fired, (std::vector<std::pair<std::uint64_t, UINT_PTR>>{{1050, 9}, {1150, 9}}));
}

TEST(Timer, PostedMessagesGoBeforeADueTimer) {
  FakeClock clock;
  ScopedClock use(clock);
  TimerWindow w;
  SetTimer(w.hwnd, 1, 10);
  clock.Advance(10);
  // Posted after the timer has fallen due, so the order seen comes from priority and not from age.
  PostMessage(w.hwnd, WM_USER, 0, 0);
  PostMessage(w.hwnd, WM_USER + 1, 0, 0);
  std::vector<UINT> order;
  MSG msg;
  while (order.size() < 5 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) order.push_back(msg.message);
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_TIMER}));
}

TEST(Timer, SettingAgainRestartsKillingStopsAndTheWindowTakesItsTimers) {
  FakeClock clock;
  ScopedClock use(clock);
  TimerWindow w;
  SetTimer(w.hwnd, 1, 100);
  clock.Advance(90);
  SetTimer(w.hwnd, 1, 100);  // restarted: now due at 190
  // The clock reaches 100, when the first setting would have fired.
  clock.Advance(10);
  EXPECT_EQ(Drain(), 0);
  clock.Advance(90);
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(KillTimer(w.hwnd, 1));
  EXPECT_FALSE(KillTimer(w.hwnd, 1));
  clock.Advance(1000);
  EXPECT_EQ(Drain(), 0);

  // Below the minimum period a timer runs at the minimum.
  SetTimer(w.hwnd, 2, 1);
  // A period of 1 was asked for, so silence up to one millisecond before the minimum shows it was
  // raised.
  clock.Advance(USER_TIMER_MINIMUM - 1);
  EXPECT_EQ(Drain(), 0);
  clock.Advance(1);
  EXPECT_EQ(Drain(), 1);
  KillTimer(w.hwnd, 2);

  Handler none;
  HWND gone = MakeWindow(&none);
  SetTimer(gone, 5, 10);
  DestroyWindow(gone);
  clock.Advance(100);
  MSG msg;
  // The timer's period has passed ten times over, but destroying the window removed it, so no
  // WM_TIMER is left for this thread.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(SetTimer(gone, 5, 10), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(KillTimer(gone, 5));
}

TEST(Timer, AdvancingTheClockWakesAThreadWaitingInGetMessage) {
  uitest::Watchdog watchdog;
  FakeClock clock;
  ScopedClock use(clock);
  std::promise<std::uint64_t> firedAt;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_TIMER) {
      // Killed before the promise is set, since a second tick would call set_value again and
      // throw.
      KillTimer(h, w);
      firedAt.set_value(GetTickCount64());
      PostQuitMessage(0);
    }
    return DefWindowProc(h, m, w, l);
  };
  uitest::LoopThread loop(handler, [](HWND hwnd) {
    SetTimer(hwnd, 1, 500);
    uitest::LoopThread::RunUntilQuit(hwnd);
  });
  // The loop thread must already be waiting on its timer. If the clock moved before SetTimer ran,
  // the 500 would count from the later time and nothing would fire.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 10s));
  clock.Advance(500);
  auto fired = firedAt.get_future();
  // This limit is in real time; the fake clock does not affect it.
  ASSERT_EQ(fired.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fired.get(), 500u);
}

TEST(Timer, AModalLoopServesTheThreadsTimers) {
  FakeClock clock;
  ScopedClock use(clock);
  int ticks = 0;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_TIMER) {
      ++ticks;
      // Nothing else moves the clock while the modal loop runs on this thread, so without this
      // step the second tick would never come.
      clock.Advance(100);  // the next tick is due at once
    }
    return DefWindowProc(h, m, w, l);
  };
  HWND hwnd = MakeWindow(&handler);
  SetTimer(hwnd, 1, 100);
  clock.Advance(100);
  EXPECT_TRUE(RunModalLoop([&] { return ticks >= 3; }));
  // A fourth tick is already due when the condition becomes true, so exactly 3 shows that the loop
  // stops before dispatching another message.
  EXPECT_EQ(ticks, 3);
  DestroyWindow(hwnd);
}

}  // namespace
