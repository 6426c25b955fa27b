// The accelerators act on key presses taken from any loop that hosts viewer windows; the hook runs
// on the thread of the keyboard input (the presenter's) and only posts to the frames. Keys reach
// that input only while a window of this process has the focus, so the hook needs no check of
// the focused window's process.
#include "vncviewer/AccelKeys.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "win/display/Keys.h"
#include "win/display/X11Presenter.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

// Turns key presses into messages for a viewer frame by two routes. AccelKeys::Translate matches a
// key message against kTable and sends the command to accelTarget, while LowLevelKeyHook::Proc
// swallows or forwards system keys for the hook's current target, mostly while Scroll Lock mode is
// on. SetWindow points both routes at a frame, but the hook accepts only one that was installed.
// The hook's state is shared between threads under one mutex, which is released before keyboard
// capture, posting or passing a key on.
constexpr int kF(int n) { return win::VK_F1 + n - 1; }

// Atomic because Translate reads it without the hook's lock; null turns the accelerators off.
std::atomic<win::HWND> accelTarget{nullptr};

constexpr win::WPARAM kKeyMenu = 0xF100;  // the window menu's system command

// Forwarded system commands of the frame (its key events towards the partner).
constexpr win::WPARAM kControlDown = 107, kControlUp = 110, kAltDown = 112, kAltUp = 114;
constexpr win::WPARAM kCycle = 119, kRefresh = 120;
constexpr win::WPARAM kLeftWinDown = 41055, kRightWinDown = 41056, kAppsDown = 41057;
constexpr win::WPARAM kLeftWinUp = 41058, kRightWinUp = 41059, kAppsUp = 41060;
constexpr win::LPARAM kKeyUpFlags = win::LPARAM(0xC0000001u);  // a release: key was down, goes up

// Whenever the lock is free, hook is set exactly while frames is not empty, and target is null or
// one of the frames.
struct HookState {
  std::mutex lock;
  win::HHOOK hook = nullptr;
  std::vector<win::HWND> frames;  // installed targets, oldest first
  win::HWND target = nullptr;
  // A snapshot of the Scroll Lock toggle, refreshed by Install and by each release of the key.
  bool scrollMode = false;
};

HookState& Hook() {
  static HookState state;
  return state;
}

bool ScrollLockToggled() {
  win::BYTE state[256];
  win::GetKeyboardState(state);
  // The low bit of a key state is the toggle; the high bit would say whether the key is held.
  return (state[win::VK_SCROLL] & 1) != 0;
}

}  // namespace

// Each combination of key and modifiers occurs once, so the order is free. F11 appears twice:
// Ctrl+F11 gives 2049 and Ctrl+Alt+F11 gives 2047.
const AccelKeys::Accelerator AccelKeys::kTable[kCount] = {
    {kF(3), true, true, 41061}, {kF(4), true, true, 115},    {kF(5), true, true, 153},
    {kF(6), true, true, 1020},  {kF(7), true, true, 2046},   {kF(8), true, true, 2054},
    {kF(9), true, true, 2052},  {kF(10), true, true, 121},   {kF(11), true, false, 2049},
    {kF(11), true, true, 2047}, {kF(12), true, true, 119},
};

void AccelKeys::SetWindow(win::HWND frame) {
  accelTarget = frame;
  // A frame that is not installed, null included, leaves the hook's target as it was.
  LowLevelKeyHook::Focus(frame);
}

// Looks up Ctrl+Alt entries only: 2047 gives 11, while 2049, which needs Ctrl without Alt, gives 0
// like an unknown command.
int AccelKeys::FunctionKeyOf(int command) {
  for (const Accelerator& a : kTable)
    if (a.command == command && a.control && a.alt) return a.virtKey - win::VK_F1 + 1;
  return 0;
}

// A stock X server switches consoles on Ctrl+Alt+F-keys before any program sees them: each
// Ctrl+Alt accelerator also takes Shift, which the server lets through.
bool AccelKeys::Translate(win::MSG* msg) {
  // Loaded once, so the frame checked here is the one that gets the command even if SetWindow runs
  // meanwhile.
  const win::HWND target = accelTarget.load();
  if (!msg || !target || !win::IsWindow(target)) return false;
  // Presses with Alt held normally arrive as WM_SYSKEYDOWN, so both messages are accepted;
  // releases are left to the caller.
  if (msg->message != win::WM_KEYDOWN && msg->message != win::WM_SYSKEYDOWN) return false;
  win::BYTE state[256];
  win::GetKeyboardState(state);
  const bool control = (state[win::VK_CONTROL] & 0x80) != 0;
  const bool alt = (state[win::VK_MENU] & 0x80) != 0;
  const bool shift = (state[win::VK_SHIFT] & 0x80) != 0;
  for (const Accelerator& a : kTable) {
    // Modifiers must match exactly, so plain F11 matches neither F11 entry.
    if (int(msg->wParam) != a.virtKey || a.control != control || a.alt != alt) continue;
    // Ctrl+Alt+Shift+F11 still gives 2047, but Ctrl+Shift+F11 gives nothing.
    if (shift && !(a.control && a.alt)) continue;
    win::SendMessage(target, win::WM_SYSCOMMAND, win::WPARAM(a.command), 0);
    return true;
  }
  return false;
}

bool LowLevelKeyHook::Install(win::HWND frame) {
  if (!frame || !win::IsWindow(frame)) return false;
  HookState& s = Hook();
  bool mode = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // One hook serves all frames and is created for the first; if that fails, nothing has been
    // changed.
    if (!s.hook) {
      s.hook = win::SetWindowsHookEx(win::WH_KEYBOARD_LL, Proc, nullptr, 0);
      if (!s.hook) return false;
    }
    // Installing a frame again makes it the target without a second entry, so a single Remove is
    // enough.
    if (std::find(s.frames.begin(), s.frames.end(), frame) == s.frames.end()) s.frames.push_back(frame);
    s.target = frame;
    s.scrollMode = ScrollLockToggled();
    mode = s.scrollMode;
  }
  win::CaptureKeyboard(frame, mode);
  return true;
}

void LowLevelKeyHook::Remove(win::HWND frame) {
  HookState& s = Hook();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = std::find(s.frames.begin(), s.frames.end(), frame);
    // An unknown frame returns before its keyboard capture is touched, so a repeated Remove does
    // nothing.
    if (it == s.frames.end()) return;
    s.frames.erase(it);
    // Falls back to the newest frame left: with A, B and C installed and C the target, removing C
    // selects B.
    if (s.target == frame) s.target = s.frames.empty() ? nullptr : s.frames.back();
    if (s.frames.empty() && s.hook) {
      win::UnhookWindowsHookEx(s.hook);
      s.hook = nullptr;
    }
  }
  win::CaptureKeyboard(frame, false);
}

void LowLevelKeyHook::Focus(win::HWND frame) {
  HookState& s = Hook();
  std::lock_guard<std::mutex> guard(s.lock);
  if (std::find(s.frames.begin(), s.frames.end(), frame) != s.frames.end()) s.target = frame;
}

win::HWND LowLevelKeyHook::Target() {
  HookState& s = Hook();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.target;
}

bool LowLevelKeyHook::ScrollLockMode() {
  HookState& s = Hook();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.scrollMode;
}

void LowLevelKeyHook::CaptureAll(bool on) {
  std::vector<win::HWND> frames;
  {
    HookState& s = Hook();
    std::lock_guard<std::mutex> guard(s.lock);
    // Works on a copy so that the lock is not held during the CaptureKeyboard calls.
    frames = s.frames;
  }
  for (win::HWND frame : frames) win::CaptureKeyboard(frame, on);
}

// Runs for each key event and works on a snapshot of the state. Returning 1 swallows the key; pass
// hands it to the next hook.
win::LRESULT LowLevelKeyHook::Proc(int code, win::WPARAM wParam, win::LPARAM lParam) {
  HookState& s = Hook();
  win::HHOOK hook;
  win::HWND target;
  bool mode;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.hook;
    target = s.target;
    mode = s.scrollMode;
  }
  const auto pass = [&] { return win::CallNextHookEx(hook, code, wParam, lParam); };
  if (code != win::HC_ACTION || !target) return pass();
  const auto& key = *reinterpret_cast<const win::KBDLLHOOKSTRUCT*>(lParam);
  const bool down = (key.flags & win::LLKHF_UP) == 0;
  const bool alt = (key.flags & win::LLKHF_ALTDOWN) != 0;
  // Posts instead of sending, so the input thread doesn't wait for the frame to handle the
  // command.
  const auto forward = [target](win::WPARAM command, win::LPARAM param = 0) {
    win::PostMessage(target, win::WM_SYSCOMMAND, command, param);
    return win::LRESULT{1};
  };
  switch (key.vkCode) {
    case win::VK_SCROLL:
      // The mode changes on release, so holding the key down doesn't switch it repeatedly.
      if (!down) {
        bool now;
        {
          std::lock_guard<std::mutex> guard(s.lock);
          now = s.scrollMode = ScrollLockToggled();
        }
        // Called after the guard's scope ends, because CaptureAll takes the same mutex and would
        // deadlock.
        CaptureAll(now);
      }
      return pass();
    case win::VK_TAB:
      if (!mode || !alt) return pass();
      // The release goes to the partner too: Tab must not stay held there.
      win::PostMessage(target, down ? win::WM_KEYDOWN : win::WM_KEYUP, win::VK_TAB, down ? 0 : kKeyUpFlags);
      return 1;
    case win::VK_ESCAPE:
      // In the mode, both press and release of Alt+Escape are swallowed and nothing is posted.
      return mode && alt ? 1 : pass();
    case win::VK_SPACE:
      // The reverse of the cases above: Alt+Space is handled only outside the mode. The press is
      // swallowed and the menu command follows on release.
      if (mode || !alt) return pass();
      return down ? 1 : forward(kKeyMenu, 32);
    case win::VK_PAUSE:
      // Only the press is forwarded; the release takes the normal path.
      return mode && down ? forward(kCycle) : pass();
    case win::VK_SNAPSHOT:
      return mode && down ? forward(kRefresh) : pass();
    default:
      break;
  }
  if (!mode) return pass();
  switch (key.vkCode) {
    // From here on both press and release are forwarded, so a key pressed at the partner is also
    // let go there.
    case win::VK_LWIN: return forward(down ? kLeftWinDown : kLeftWinUp);
    case win::VK_RWIN: return forward(down ? kRightWinDown : kRightWinUp);
    case win::VK_APPS: return forward(down ? kAppsDown : kAppsUp);
    case win::VK_LCONTROL:
    // Left and right share one pair of commands, so the frame can't tell which Ctrl was used; the
    // same holds for Alt below.
    case win::VK_RCONTROL: return forward(down ? kControlDown : kControlUp);
    case win::VK_LMENU:
    case win::VK_RMENU: return forward(down ? kAltDown : kAltUp);
    default: return pass();
  }
}
