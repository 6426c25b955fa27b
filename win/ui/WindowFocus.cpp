// Enabling windows and the per-thread keyboard focus.
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"

namespace win {

using detail::State;
using detail::UiState;
using detail::Window;

// Keeps two pieces of state under the window table's lock: the WS_DISABLED bit in a window's style
// and the focus handle in each thread's queue. Both setters change the state inside the lock and
// send their messages after releasing it, so a window procedure can call back into these functions
// and already sees the new state. The getters look the handle up again, because a window may have
// died since.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  bool wasDisabled = false;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = state.FindOrFail(hwnd);
    if (window == nullptr) return FALSE;
    wasDisabled = (window->style & WS_DISABLED) != 0;
    if (enable) {
      window->style &= ~WS_DISABLED;
    } else {
      window->style |= WS_DISABLED;
    }
  }
  // True only on a real change: enabling a disabled window compares true with false, disabling it
  // again compares true with true.
  if (wasDisabled != (enable == FALSE)) {
    SendMessage(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    // Controls draw their enabled and disabled looks differently.
    if ((GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0) InvalidateRect(hwnd, nullptr, TRUE);
  }
  return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = state.Find(hwnd);
  return window != nullptr && (window->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

HWND SetFocus(HWND hwnd) {
  const auto& queue = detail::CurrentQueue();
  HWND previous = nullptr;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (hwnd != nullptr) {
      Window* window = state.Find(hwnd);
      // The focus belongs to the calling thread's queue, so a window of another thread is refused.
      if (window == nullptr || window->queue != queue) {
        SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
    // A focus window destroyed since counts as none, so no WM_KILLFOCUS goes to it.
    previous = state.Find(queue->focus) != nullptr ? queue->focus : nullptr;
    queue->focus = hwnd;
  }
  if (previous == hwnd) return previous;
  if (previous != nullptr) SendMessage(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd != nullptr) SendMessage(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
  return previous;
}

HWND GetFocus() {
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.Find(queue->focus) != nullptr ? queue->focus : nullptr;
}

}  // namespace win
