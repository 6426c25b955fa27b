// Window timers, kept in the queue of the window's thread and turned into WM_TIMER by its reads.
#include "win/ui/Timer.h"

#include <algorithm>

#include "win/ui/Errors.h"
#include "win/ui/UiState.h"

namespace win {

// Adds, restarts and removes entries in the timer list of the queue belonging to the window's
// thread, which may not be the calling thread; both functions therefore hold the state lock
// throughout. A timer is identified by window and id together, so setting an existing pair
// replaces its period and due time instead of adding a second entry.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  detail::UiState& state = detail::State();
  std::lock_guard<std::mutex> guard(state.lock);
  detail::Window* window = state.Find(hwnd);
  if (window == nullptr || window->destroying) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Out-of-range periods are adjusted, not refused: 0 becomes USER_TIMER_MINIMUM.
  const std::uint64_t period = std::clamp(elapseMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  const std::uint64_t due = GetTickCount64() + period;
  detail::ThreadQueue& queue = *window->queue;
  auto it = std::find_if(queue.timers.begin(), queue.timers.end(),
                         [&](const detail::Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != queue.timers.end()) {
    it->periodMs = period;
    it->dueMs = due;
  } else {
    queue.timers.push_back(detail::Timer{hwnd, id, period, due});
  }
  queue.wake.NotifyAll();  // its wait may have to end sooner now
  // 0 means failure, so a timer whose id is 0 reports 1.
  return id != 0 ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  detail::UiState& state = detail::State();
  std::lock_guard<std::mutex> guard(state.lock);
  detail::Window* window = state.Find(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const auto removed =
      std::erase_if(window->queue->timers, [&](const detail::Timer& t) { return t.hwnd == hwnd && t.id == id; });
  // FALSE for a timer that was not set leaves the last error untouched, unlike a bad window.
  return removed != 0 ? TRUE : FALSE;
}

}  // namespace win
