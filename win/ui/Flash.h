// Flashing a window's caption and taskbar button, and the speaker's beep; both recorded so tests
// read them headless. On the display the flash is the window's urgency (ICCCM urgency hint and
// _NET_WM_STATE_DEMANDS_ATTENTION) until it comes to the front; the beep is the presenter's bell.
#pragma once

#include <vector>

#include "win/ui/Messages.h"

namespace win {

constexpr DWORD FLASHW_STOP = 0x0, FLASHW_CAPTION = 0x1, FLASHW_TRAY = 0x2, FLASHW_ALL = 0x3,
                FLASHW_TIMER = 0x4, FLASHW_TIMERNOFG = 0xC;

struct FLASHWINFO {
  UINT cbSize = sizeof(FLASHWINFO);
  HWND hwnd = nullptr;
  DWORD dwFlags = 0;
  UINT uCount = 0;
  DWORD dwTimeout = 0;
};

// FALSE for a dead window; the flash request is recorded and shown.
BOOL FlashWindowEx(const FLASHWINFO* info);
// A tone of frequency Hz for duration ms: recorded (the first 1024 until taken), and the simple beep
// played (MessageBeep).
BOOL Beep(DWORD frequency, DWORD duration);

// The records since the last call.
std::vector<FLASHWINFO> TakeFlashRequests();
struct BeepRecord {
  DWORD frequency, duration;
};
std::vector<BeepRecord> TakeBeeps();

}  // namespace win
