// The foreground request and the sounds: recorded, then handed to the presenter when one runs.
#include "win/ui/Attention.h"

#include <mutex>
#include <utility>

#include "win/ui/Errors.h"
#include "win/ui/WindowFrame.h"

namespace win {

namespace {

// Leaf locks: the records, and the observer (held during a call, so clearing waits for it).
std::mutex recordLock;
HWND lastForeground = nullptr;
std::vector<UINT> beeps;
constexpr std::size_t kMaxRecordedBeeps = 1024;

std::mutex observerLock;
detail::AttentionObserver& Observer() {
  static detail::AttentionObserver* observer = new detail::AttentionObserver;  // outlives exit-time calls
  return *observer;
}

}  // namespace

BOOL SetForegroundWindow(HWND hwnd) {
  HWND top = hwnd != nullptr ? detail::TopLevelOf(hwnd) : nullptr;
  if (top == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(recordLock);
    lastForeground = top;
  }
  std::lock_guard<std::mutex> guard(observerLock);
  if (Observer().raise) Observer().raise(top);
  return TRUE;
}

BOOL MessageBeep(UINT type) {
  {
    std::lock_guard<std::mutex> guard(recordLock);
    if (beeps.size() < kMaxRecordedBeeps) beeps.push_back(type);
  }
  std::lock_guard<std::mutex> guard(observerLock);
  if (Observer().bell) Observer().bell();
  return TRUE;
}

HWND LastForegroundWindow() {
  std::lock_guard<std::mutex> guard(recordLock);
  return lastForeground;
}

std::vector<UINT> TakeMessageBeeps() {
  std::lock_guard<std::mutex> guard(recordLock);
  return std::exchange(beeps, {});
}

namespace detail {

void SetAttentionObserver(AttentionObserver observer) {
  std::lock_guard<std::mutex> guard(observerLock);
  Observer() = std::move(observer);
}

void RequestAttention(HWND top, bool on) {
  std::lock_guard<std::mutex> guard(observerLock);
  if (Observer().flash) Observer().flash(top, on);
}

}  // namespace detail

}  // namespace win
