// Change hints in the role of the hooks library: the current screen's hints posted to a thread as
// the registered update messages. Without hints (the virtual desktop, no XDamage) SetHooks fails.
#pragma once

#include "win/ui/Messages.h"

namespace win {

// Posts drawRect (wParam top << 16 | left, lParam bottom << 16 | right, signed 16 bits each, screen
// coordinates), mouse (wParam the current HCURSOR) and keypressed (wParam the virtual key; only Pause,
// pressed on the machine's own keyboard, is reported) to thread until UnSetHooks; keypressed 0 posts
// no keys; copyRect is accepted and never posted. Non-zero on success; a second thread replaces the first.
BOOL SetHooks(DWORD thread, UINT drawRect, UINT copyRect, UINT mouse, UINT keypressed, int flags);
BOOL UnSetHooks(DWORD thread);
// Local-input filtering is never on here; both accept the call.
BOOL SetKeyboardFilterHook(BOOL on);
BOOL SetMouseFilterHook(BOOL on);
// Restricts the reports to that window's rectangle (null: the whole screen).
BOOL SetSingleWindow(HWND hwnd);

}  // namespace win
