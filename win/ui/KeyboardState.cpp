// The thread's keyboard state, kept from the key messages in the order the thread takes them, so
// a key handler sees the modifiers as they were for its own message.
#include "win/ui/KeyboardState.h"

#include <atomic>
#include <cstring>

namespace win {
namespace {

// Keeps two kinds of state: a key table for each thread, updated by NoteKeyMessage from the
// messages it is given, and three lock toggles shared by all threads, which SetInputToggle
// changes. GetKeyboardState joins them into one table for the caller. The last key message is also
// remembered, so that its keysym can be asked for while that key is being handled.
constexpr BYTE kShift = 0x10, kControl = 0x11, kMenu = 0x12, kCapital = 0x14, kNumLock = 0x90, kScroll = 0x91;
constexpr BYTE kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3, kLMenu = 0xA4, kRMenu = 0xA5;
constexpr unsigned kRightShiftScan = 0x36;

// In each byte 0x80 means the key is down and 0x01 is its toggle, flipped by each new press.
thread_local BYTE threadState[256] = {};
struct LastKey {
  UINT vk = 0;
  UINT scan = 0;
  DWORD keysym = 0;
};
thread_local LastKey lastKey;
std::atomic<bool> capsToggle{false}, numToggle{false}, scrollToggle{false};

std::atomic<bool>* ToggleOf(BYTE vk) {
  switch (vk) {
    case kCapital: return &capsToggle;
    case kNumLock: return &numToggle;
    case kScroll: return &scrollToggle;
    default: return nullptr;
  }
}

void Set(BYTE vk, bool down) {
  if (down) threadState[vk] |= 0x80; else threadState[vk] &= 0x7F;
}

}  // namespace

BOOL GetKeyboardState(BYTE* state) {
  if (!state) return FALSE;
  std::memcpy(state, threadState, sizeof threadState);
  // For the lock keys the low bit comes from the shared toggles, replacing whatever this thread
  // counted or SetKeyboardState stored.
  for (BYTE vk : {kCapital, kNumLock, kScroll})
    state[vk] = static_cast<BYTE>((state[vk] & 0x80) | (detail::InputToggled(vk) ? 1 : 0));
  return TRUE;
}

DWORD KeyMessageKeysym(UINT vk, UINT scan) {
  // Answers only for the key message noted last on this thread; another key or scan code gives 0.
  return lastKey.keysym != 0 && lastKey.vk == vk && lastKey.scan == (scan & 0xFF) ? lastKey.keysym : 0;
}

BOOL SetKeyboardState(const BYTE* state) {
  if (!state) return FALSE;
  std::memcpy(threadState, state, sizeof threadState);
  return TRUE;
}

namespace detail {

void NoteKeyMessage(const MSG& msg) {
  // 0x0102 and 0x0103 lie inside the range from WM_KEYDOWN to WM_SYSKEYUP, so the range test alone
  // would take them for key messages.
  if (msg.message < WM_KEYDOWN || msg.message > WM_SYSKEYUP || msg.message == 0x0102 || msg.message == 0x0103)
    return;
  const bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
  const auto flags = static_cast<std::uint32_t>(msg.lParam);
  const bool extended = (flags & (1u << 24)) != 0;
  const bool repeat = (flags & (1u << 30)) != 0;
  const auto vk = static_cast<BYTE>(msg.wParam & 0xFF);
  lastKey = LastKey{vk, (flags >> 16) & 0xFF, msg.keysym};
  // Bit 30 of lParam says the key was already down, so auto-repeat does not flip the toggle again.
  if (down && !repeat) threadState[vk] ^= 1;
  Set(vk, down);
  BYTE sided = 0;
  if (vk == kShift) sided = ((flags >> 16) & 0xFF) == kRightShiftScan ? kRShift : kLShift;
  if (vk == kControl) sided = extended ? kRControl : kLControl;
  if (vk == kMenu) sided = extended ? kRMenu : kLMenu;
  if (sided) Set(sided, down);
  auto either = [](BYTE left, BYTE right, BYTE generic) {
    Set(generic, ((threadState[left] | threadState[right]) & 0x80) != 0);
  };
  // The generic keys are worked out again from both sides. With both Shifts held, releasing the
  // left one clears kShift above, and this sets it again because the right one is still down.
  either(kLShift, kRShift, kShift);
  either(kLControl, kRControl, kControl);
  either(kLMenu, kRMenu, kMenu);
}

bool InputToggled(BYTE vk) {
  std::atomic<bool>* toggle = ToggleOf(vk);
  return toggle && toggle->load();
}

void SetInputToggle(BYTE vk, bool on) {
  if (std::atomic<bool>* toggle = ToggleOf(vk)) toggle->store(on);
}

}  // namespace detail
}  // namespace win
