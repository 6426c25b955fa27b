// Where windows of the layer are and whether they show: positions, sizes, visibility, the order of
// children, coordinate mapping and enumeration. A window's client area is the whole window less its
// shown scroll bars (the frame belongs to the display's window manager).
#pragma once

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

namespace win {

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOREDRAW = 0x0008;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_FRAMECHANGED = 0x0020;  // the style changed: the display redraws the frame
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline const HWND HWND_TOP = nullptr;
// Top-level windows only: above every window that is not topmost, or back among them.
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);

constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;

// WM_SIZING's edge of a drag; lParam points at the proposed window rectangle, which the window
// may change. The display's drags reach top-level windows so (win/ui/WindowFrame.h).
constexpr WPARAM WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4, WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6,
                 WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8;

// WM_GETMINMAXINFO's lParam: a top-level window is asked when it is shown; ptMinTrackSize (0 by
// default) is the smallest size a person may drag it to.
struct MINMAXINFO {
  POINT ptReserved{};
  POINT ptMaxSize{};
  POINT ptMaxPosition{};
  POINT ptMinTrackSize{};
  POINT ptMaxTrackSize{};
};

constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;
// WHEEL_DELTA (120) is in win/display/Input.h.

constexpr WPARAM WA_INACTIVE = 0;
constexpr WPARAM WA_ACTIVE = 1;

constexpr LPARAM MAKELPARAM(int low, int high) {
  return static_cast<LPARAM>((static_cast<DWORD>(static_cast<WORD>(low)) | static_cast<DWORD>(static_cast<WORD>(high)) << 16));
}
constexpr int GET_X_LPARAM(LPARAM l) { return static_cast<short>(static_cast<WORD>(l)); }
constexpr int GET_Y_LPARAM(LPARAM l) { return static_cast<short>(static_cast<WORD>(l >> 16)); }

// Sends WM_SHOWWINDOW; the previous visibility (TRUE when it was visible). SW_MAXIMIZE marks the
// window maximised (IsZoomed) until SW_SHOWNORMAL, SW_RESTORE or a minimise.
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsZoomed(HWND hwnd);
// Sends WM_MOVE and WM_SIZE when they change; a top-level window's place is in screen coordinates,
// a child's in its parent's client coordinates. Sizes below 0 are 0.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Siblings stack in the order they were made, the newest on top; insertAfter only sets
// (HWND_TOPMOST) or clears (HWND_NOTOPMOST) WS_EX_TOPMOST unless SWP_NOZORDER. SWP_FRAMECHANGED
// tells the display that the style changed.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// The window's size less the strips of its shown scroll bars (win/ui/ScrollBars.h).
BOOL GetClientRect(HWND hwnd, RECT* rect);
// The window's rectangle in screen coordinates, for the layer's windows (the display's GetWindowRect
// also answers for them).
BOOL GetLayerWindowRect(HWND hwnd, RECT* rect);
// The widths (left, top, right, bottom) of the window manager's frame around a top-level window:
// the manager's own where it framed the window, else for a captioned window the last one the
// manager gave a captioned window; zero without a window manager. Window rectangles are the
// windows' own, the manager's frame goes around them.
BOOL GetManagerFrame(HWND hwnd, RECT* widths);
// The window and all its ancestors have WS_VISIBLE.
bool IsLayerWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
// The deepest visible, enabled-or-not child containing the client point, or hwnd itself; null outside.
HWND ChildWindowFromPointDeep(HWND hwnd, POINT point);

// This process's top-level windows, oldest first; stops when the callback gives FALSE.
using WNDENUMPROC = BOOL (*)(HWND hwnd, LPARAM lParam);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
// Every descendant, level by level (children before grandchildren), siblings oldest first.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM lParam);

}  // namespace win
