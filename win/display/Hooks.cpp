// Change hints posted as the hooks library's messages: the current screen's hint thread reports
// changed areas and pointer activity, posted here to the registered thread.
#include "win/display/Hooks.h"

#include <mutex>

#include "win/display/Cursor.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

// State shared by callers of SetHooks and the hint callbacks, with the mutex guarding every field.
// A thread of 0 means nobody is registered, and the callbacks then post nothing; screen is set
// only once its hints have started.
struct HookState {
  std::mutex mutex;
  std::shared_ptr<Screen> screen;  // the screen whose hints run
  DWORD thread = 0;
  UINT drawRect = 0;
  UINT mouse = 0;
  UINT keypressed = 0;
  HWND singleWindow = nullptr;
};

HookState& State() {
  static HookState state;
  return state;
}

// Both halves are cut to 16 bits, so a negative low cannot spill into the high half: Pack(-1, 5)
// gives 0xFFFF0005.
WPARAM Pack(LONG high, LONG low) {
  return static_cast<WPARAM>((static_cast<DWORD>(high) & 0xFFFF) << 16 | (static_cast<DWORD>(low) & 0xFFFF));
}

void PostChanged(const RECT& changed) {
  HookState& s = State();
  DWORD thread;
  UINT message;
  HWND single;
  {
    // The registration is copied under the lock, so the window query and the post run without
    // holding it.
    std::lock_guard<std::mutex> lock(s.mutex);
    thread = s.thread;
    message = s.drawRect;
    single = s.singleWindow;
  }
  if (!thread) return;
  RECT r = changed;
  // The rectangle is read for each hint, so a moved window is followed. A change of
  // (0,0)-(100,100) with the window at (50,50)-(200,200) posts (50,50)-(100,100); no overlap posts
  // nothing.
  if (single) {
    RECT w;
    if (!GetWindowRect(single, &w)) return;
    r = RECT{std::max(r.left, w.left), std::max(r.top, w.top), std::min(r.right, w.right), std::min(r.bottom, w.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) return;
  }
  PostThreadMessage(thread, message, Pack(r.top, r.left), static_cast<LPARAM>(Pack(r.bottom, r.right)));
}

void PostMouse() {
  HookState& s = State();
  DWORD thread;
  UINT message;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    thread = s.thread;
    message = s.mouse;
  }
  if (thread) PostThreadMessage(thread, message, reinterpret_cast<WPARAM>(GetCursor()), 0);
}

void PostKey(BYTE vk) {
  HookState& s = State();
  DWORD thread;
  UINT message;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    thread = s.thread;
    message = s.keypressed;
  }
  if (thread && message) PostThreadMessage(thread, message, vk, 0);
}

}  // namespace

BOOL SetHooks(DWORD thread, UINT drawRect, UINT, UINT mouse, UINT keypressed, int) {
  if (!thread || !drawRect || !mouse) return FALSE;
  HookState& s = State();
  // Ends the earlier registration before the new values are stored, since it zeroes thread, and
  // outside the lock, since it takes the same mutex.
  UnSetHooks(0);
  std::shared_ptr<Screen> screen = CurrentScreen();
  {
    // Stored before StartHints so that a hint arriving at once already finds its thread; a failed
    // start zeroes thread again.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.thread = thread;
    s.drawRect = drawRect;
    s.mouse = mouse;
    s.keypressed = keypressed;
  }
  HintSink sink{PostChanged, PostMouse, {}};
  if (keypressed) sink.key = PostKey;
  if (!screen->StartHints(std::move(sink))) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.thread = 0;
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.screen = std::move(screen);
  return TRUE;
}

// thread 0 removes any registration.
BOOL UnSetHooks(DWORD thread) {
  HookState& s = State();
  std::shared_ptr<Screen> screen;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.screen || (thread && thread != s.thread)) return FALSE;
    // Taken out under the lock but stopped after it: a callback may be waiting for the mutex, and
    // stopping must not hold it up.
    screen = std::move(s.screen);
    s.thread = 0;
  }
  screen->StopHints();
  return TRUE;
}

BOOL SetKeyboardFilterHook(BOOL) { return TRUE; }
BOOL SetMouseFilterHook(BOOL) { return TRUE; }

// The window outlasts UnSetHooks and a new SetHooks, as neither resets it.
BOOL SetSingleWindow(HWND hwnd) {
  HookState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.singleWindow = hwnd;
  return TRUE;
}

}  // namespace win
