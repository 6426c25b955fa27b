// Low-level keyboard hooks: procedures that see each key of the keyboard input before any window
// does, and may swallow it. The input (the presenter, or a test) hands keys in with RawKeyInput.
#pragma once

#include "win/ui/Messages.h"

namespace win {

struct HHOOK__;
using HHOOK = HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

constexpr int WH_KEYBOARD_LL = 13;
constexpr int HC_ACTION = 0;
constexpr DWORD LLKHF_EXTENDED = 0x01;
constexpr DWORD LLKHF_INJECTED = 0x10;
constexpr DWORD LLKHF_ALTDOWN = 0x20;
constexpr DWORD LLKHF_UP = 0x80;

struct KBDLLHOOKSTRUCT {
  DWORD vkCode = 0;  // the sided key (VK_LCONTROL, VK_RMENU, ...)
  DWORD scanCode = 0;
  DWORD flags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

// Only WH_KEYBOARD_LL, process-wide (thread 0). The procedure gets HC_ACTION, the key message
// (WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP) and a KBDLLHOOKSTRUCT*; non-zero swallows
// the key. The newest hook runs first; CallNextHookEx hands on to the one installed before.
HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, const void* module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

namespace detail {

// A key of the keyboard input: flips the lock toggles on a press, then runs the hooks on the
// calling thread (the input's, which waits for nobody). True when a hook swallowed the key.
bool RawKeyInput(const KBDLLHOOKSTRUCT& key, bool down, bool repeat);

}  // namespace detail
}  // namespace win
