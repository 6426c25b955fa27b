// Drawing the user's attention: a top-level window brought to the foreground, and the system's
// sounds. Both are recorded, so tests read them headless; a running presenter also raises the
// window on the display and rings its bell.
#pragma once

#include <functional>
#include <vector>

#include "win/ui/Messages.h"

namespace win {

// The top-level window of hwnd goes in front of the others; FALSE for a dead handle.
BOOL SetForegroundWindow(HWND hwnd);
// type: MB_OK (0) or an MB_ICON* sound (MessageBox.h), or 0xFFFFFFFF for the simple beep.
BOOL MessageBeep(UINT type);

// The records: the window last brought to the foreground (null when none), and the sounds
// played since the last call.
HWND LastForegroundWindow();
std::vector<UINT> TakeMessageBeeps();

namespace detail {
// The presenter's ways to the display; called with no lock of the layer held, they must not block.
// Empty functions clear it, waiting for a call under way.
struct AttentionObserver {
  std::function<void(HWND)> raise;
  std::function<void()> bell;
  // The top-level window asks for attention (on) until it is in front, or no longer (off).
  std::function<void(HWND, bool)> flash;
};
void SetAttentionObserver(AttentionObserver observer);
// FlashWindowEx's way to the observer.
void RequestAttention(HWND top, bool on);
}  // namespace detail

}  // namespace win
