// The keyboard state of a thread as of the key messages it has taken from its queue, and the
// lock keys' toggles of the keyboard input.
#pragma once

#include "win/ui/Messages.h"

namespace win {

// 256 bytes by virtual key: bit 7 down, bit 0 toggled. The sides and the generic key (VK_SHIFT,
// VK_CONTROL, VK_MENU) follow the key messages; Caps, Num and Scroll Lock carry the input's
// toggles at the time of the call.
BOOL GetKeyboardState(BYTE* state);
BOOL SetKeyboardState(const BYTE* state);

// The X keysym that the keyboard's layout gave the key message the thread took last (GetMessage,
// PeekMessage with PM_REMOVE), as X resolved it when the key came (keycode, Shift, AltGr's
// level, Caps and Num Lock, the dead keys as their dead keysyms), when that message is the key vk
// with scan code scan: bits 0 to 29, and kKeysymLevel3 when AltGr's level typed it. 0 when the
// message is another or did not come from an X keyboard (headless, posted by a program).
constexpr DWORD kKeysymLevel3 = 1u << 30;
DWORD KeyMessageKeysym(UINT vk, UINT scan);

namespace detail {

// A key message taken from the calling thread's queue (GetMessage, PeekMessage with PM_REMOVE).
void NoteKeyMessage(const MSG& msg);
// The keyboard input's lock toggles (VK_CAPITAL, VK_NUMLOCK, VK_SCROLL), process-wide.
bool InputToggled(BYTE vk);
void SetInputToggle(BYTE vk, bool on);

}  // namespace detail
}  // namespace win
