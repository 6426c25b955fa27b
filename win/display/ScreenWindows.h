// Top-level windows of the screen (X11 windows, or the virtual desktop's one desktop window) as
// window handles. Their handles are apart from the window layer's own windows.
#pragma once

#include "win/display/ScreenTypes.h"
#include "win/ui/Messages.h"
#include "win/ui/WindowGeometry.h"

namespace win {

HWND GetDesktopWindow();
// The window with the input focus (its top-level window); the desktop window when none.
HWND GetForegroundWindow();
// The top-level window under the point; the desktop window when none.
HWND WindowFromPoint(POINT point);
// A screen window (another program's top-level window) brought to the front through the window
// manager; the layer's own windows come forward with SetForegroundWindow (win/ui/Attention.h).
BOOL SetForegroundScreenWindow(HWND hwnd);
// Screen coordinates; the layer's own windows answer too (win/ui/WindowGeometry.h).
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL IsWindowVisible(HWND hwnd);
// Both at once, asked of the screen once: TRUE with the rectangle while the window is shown.
BOOL GetShownWindowRect(HWND hwnd, RECT* rect);
// Whether hwnd is a handle of this header's kind.
bool IsScreenWindow(HWND hwnd);

constexpr UINT GA_PARENT = 1;
constexpr UINT GA_ROOT = 2;
constexpr UINT GA_ROOTOWNER = 3;
// Screen windows: GA_PARENT gives the desktop window, GA_ROOT the window itself (screen windows are
// top-level), GA_ROOTOWNER the last window of its owner chain (transient-for); null for the desktop.
HWND GetAncestor(HWND hwnd, UINT flags);
// IsIconic for either kind of window: a screen window is minimised or not mapped.
BOOL IsWindowIconic(HWND hwnd);
// The screen's top-level windows, topmost first, visible or not; desktop must be null. Stops when
// the callback gives FALSE.
BOOL EnumDesktopWindows(void* desktop, WNDENUMPROC callback, LPARAM lParam);
// The title of either kind of window, at most size - 1 bytes and a terminating zero; the count copied.
int InternalGetWindowText(HWND hwnd, char* buffer, int size);
// The process of a screen window, as far as it tells (0 unknown); the layer's own windows: this process.
DWORD GetWindowProcessId(HWND hwnd);
// The window belongs to this process (a layer window, or a screen window that tells our process).
bool IsWindowOfThisProcess(HWND hwnd);

// The shell's desktop window (the one that shows the desktop's icons over the wallpaper, an X
// window of type _NET_WM_WINDOW_TYPE_DESKTOP); null when the screen has none.
HWND GetShellWindow();
// The window is one of the shell's panels, such as the taskbar (an X window of type
// _NET_WM_WINDOW_TYPE_DOCK).
bool IsTaskbarWindow(HWND hwnd);

// The shell's app bars: there is no taskbar on this platform, so ABM_GETTASKBARPOS gives FALSE.
constexpr DWORD ABM_GETTASKBARPOS = 0x00000005;
struct APPBARDATA {
  DWORD cbSize = sizeof(APPBARDATA);
  HWND hWnd = nullptr;
  UINT uCallbackMessage = 0;
  UINT uEdge = 0;
  RECT rc;
  LPARAM lParam = 0;
};
UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data);

// Posts the message to every top-level window of the process (a display or palette change the
// screen backends tell, as the system tells its windows).
void PostToTopLevels(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win
