// Synthetic input and key state on the current screen, and the keyboard layout's questions.
#pragma once

#include "win/display/ScreenTypes.h"

namespace win {

using ULONG_PTR = std::uintptr_t;
struct HKL__;
using HKL = HKL__*;

constexpr DWORD INPUT_MOUSE = 0;
constexpr DWORD INPUT_KEYBOARD = 1;

constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
constexpr DWORD MOUSEEVENTF_XDOWN = 0x0080;
constexpr DWORD MOUSEEVENTF_XUP = 0x0100;
constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
constexpr DWORD MOUSEEVENTF_VIRTUALDESK = 0x4000;
constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;
constexpr int WHEEL_DELTA = 120;
constexpr DWORD XBUTTON1 = 0x0001;
constexpr DWORD XBUTTON2 = 0x0002;

constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

struct MOUSEINPUT {
  LONG dx = 0;
  LONG dy = 0;
  DWORD mouseData = 0;  // wheel delta (signed) or X button
  DWORD dwFlags = 0;
  DWORD time = 0;
  ULONG_PTR dwExtraInfo = 0;
};

struct KEYBDINPUT {
  WORD wVk = 0;
  WORD wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  ULONG_PTR dwExtraInfo = 0;
};

struct INPUT {
  DWORD type = INPUT_MOUSE;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
  INPUT() : mi() {}
};

// Absolute coordinates run 0..65535 over the primary monitor, or over the virtual screen with
// MOUSEEVENTF_VIRTUALDESK. The number of events injected; 0 when size is not sizeof(INPUT).
UINT SendInput(UINT count, const INPUT* inputs, int size);
void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra);
void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra);

// The local person's keyboard and pointer off (TRUE) or back on (FALSE) on the current screen, while
// injected input (SendInput and the like) passes: on X the physical devices are grabbed by a
// connection of our own (the server lets go when the process ends, however it ends), the XTest
// devices stay free. FALSE when the screen cannot or its display refused; nothing is half held.
BOOL BlockInput(BOOL block);
// The block is in force; false once the person at the machine typed Ctrl+Alt+Del, which ends it.
bool LocalInputBlocked();

// The key of an X keysym struck on the current screen (Screen::TypeKeysym): characters beyond
// any layout included. False where the screen types virtual keys only; the caller then uses
// VkKeyScanA and keybd_event.
bool KeysymInput(UINT keysym, bool down);
// The current screen takes keysyms (KeysymInput does not fail for want of a keysym table).
bool ScreenTakesKeysyms();
// Lets go of the keys that KeysymInput holds down on the current screen.
void ReleaseKeysymKeys();

// Bit 15: down now; GetKeyState bit 0: toggled. VK_SHIFT, VK_CONTROL, VK_MENU: either side.
SHORT GetAsyncKeyState(int vk);
SHORT GetKeyState(int vk);

// The key for a character: low byte the virtual key, high byte 1 Shift, 2 Control, 4 Alt; -1 none.
SHORT VkKeyScanA(char c);
constexpr UINT MAPVK_VK_TO_VSC = 0;
constexpr UINT MAPVK_VSC_TO_VK = 1;
constexpr UINT MAPVK_VK_TO_CHAR = 2;
UINT MapVirtualKeyA(UINT code, UINT mapType);
// keyState: 256 bytes, bit 7 = down. 1 with one character in *out, 0 none, -1 a dead key (its
// accent in *out; the next call composes with it, as the layout does).
int ToAscii(UINT vk, UINT scan, const BYTE* keyState, WORD* out, UINT flags);
// The layout the keyboard input types with: the X keyboard map of the presenter's display while
// the presenter runs, else the layer's US layout. The screen's own calls above ask the screen.
HKL GetKeyboardLayout(DWORD thread);
// As ToAscii and MapVirtualKeyA in the layout given. Besides the results above, ToAsciiEx gives 2
// for two characters (the first in the low byte of *out, the second in the high byte): a pending
// accent that does not compose with the key, or two dead keys. Bit 15 of scan marks a release,
// which leaves the pending accent alone. AltGr is Control with Alt.
int ToAsciiEx(UINT vk, UINT scan, const BYTE* keyState, WORD* out, UINT flags, HKL layout);
UINT MapVirtualKeyExA(UINT code, UINT mapType, HKL layout);
// The X keysym of a character beyond Latin-1 that the key types in the layout (EuroSign, Cyrillic,
// Greek, Unicode keysyms), for keys ToAsciiEx has no 8-bit character for; 0 for any other key.
UINT KeysymOfKeyEx(UINT vk, UINT scan, const BYTE* keyState, HKL layout);

}  // namespace win
