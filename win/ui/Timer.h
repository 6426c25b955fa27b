// Window timers on the layer's clock. WM_TIMER is made only while no other posted message waits,
// and at most one is pending per timer: a late timer gives one message, not one per period.
#pragma once

#include "win/ui/Messages.h"

namespace win {

constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Starts, or restarts with the new period, the window's timer id; the period is held within
// USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM ms. Works from any thread; WM_TIMER goes to the window's
// thread with wParam = id. Non-zero on success.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

}  // namespace win
