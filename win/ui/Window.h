// Window classes and windows: procedures, user data and extra bytes, parents, owners and children.
#pragma once

#include "win/gdi/GdiTypes.h"
#include "win/gdi/DrawTypes.h"
#include "win/ui/Messages.h"

namespace win {

// A class style of the layer's own controls: Escape that reaches DefWindowProc in one of them
// cancels the dialog, or closes the window with a close box, that holds it.
constexpr UINT CS_LAYERCONTROL = 0x80000000;
// Two presses of a button within the double-click time and room reach the window as a press and
// a WM_xBUTTONDBLCLK; without it, as two presses.
constexpr UINT CS_DBLCLKS = 0x0008;

struct WNDCLASS {
  UINT style = 0;  // kept; changes nothing headless
  WNDPROC lpfnWndProc = nullptr;
  int cbWndExtra = 0;  // extra bytes per window, at indexes >= 0 of Get/SetWindowLongPtr
  const char* lpszClassName = nullptr;
  HBRUSH hbrBackground = nullptr;  // WM_ERASEBKGND's fill; a brush or a system colour index + 1
  HICON hIcon = nullptr;           // the windows' icon unless WM_SETICON gives them one
  HCURSOR hCursor = nullptr;       // set by DefWindowProc's WM_SETCURSOR over the client area
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCT {
  void* lpCreateParams;
  UINT_PTR id;  // the child identifier
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  DWORD style;
  const char* lpszName;
  const char* lpszClass;
  DWORD dwExStyle;
};

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
// A dialog's frame: the display asks the window manager for a dialog of a fixed size.
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
// Kept in the style; the display shows nothing of them.
constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
constexpr DWORD WS_EX_LAYERED = 0x00080000;
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_HWNDPARENT = -8;
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

constexpr UINT GW_HWNDNEXT = 2;
constexpr UINT GW_OWNER = 4;
constexpr UINT GW_CHILD = 5;

// Class names compare without regard to ASCII case. 0 on failure.
ATOM RegisterClass(const WNDCLASS& windowClass);
BOOL UnregisterClass(const char* className);  // fails while windows of the class exist

// The window belongs to the calling thread. For a WS_CHILD window, parent is its parent and must
// belong to the calling thread; otherwise its top-level window becomes the owner. WM_NCCREATE and
// WM_CREATE are sent with a CREATESTRUCT; WM_NCCREATE giving 0 or WM_CREATE giving -1 fails it.
HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, UINT_PTR id, void* param);

// Only from the window's own thread (else ERROR_ACCESS_DENIED). The windows it owns go first;
// then WM_DESTROY goes to it and its children, parents first, then WM_NCDESTROY, children first.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);  // a child's parent, a top-level window's owner
HWND GetWindow(HWND hwnd, UINT relation);
BOOL IsChild(HWND parent, HWND hwnd);  // any depth
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);

LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);  // gives the previous value
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// WM_NCCREATE: TRUE; WM_CLOSE: destroys the window; WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH: the text;
// WM_PAINT: validates; WM_ERASEBKGND: fills with the class brush (TRUE) or gives 0 without one.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

BOOL SetWindowText(HWND hwnd, const char* text);  // sends WM_SETTEXT
// Copy at most size - 1 characters and a terminating zero; give the number copied.
int GetWindowText(HWND hwnd, char* buffer, int size);
int GetWindowTextLength(HWND hwnd);
int GetClassName(HWND hwnd, char* buffer, int size);
// GCL_STYLE, GCLP_HICON, GCLP_HCURSOR: the class's style, icon or cursor; 0 for a dead window or
// another index.
constexpr int GCL_STYLE = -26;
constexpr int GCLP_HICON = -14;
constexpr int GCLP_HCURSOR = -12;
UINT_PTR GetClassLongPtr(HWND hwnd, int index);

// WM_SETICON's kinds; WM_GETICON's ICON_SMALL2 gives the small icon, else the big one, else the
// class's.
constexpr WPARAM ICON_SMALL = 0, ICON_BIG = 1, ICON_SMALL2 = 2;
// WM_SETCURSOR's hit test (low word of lParam): the layer's windows have no frame of their own.
constexpr UINT HTCLIENT = 1;

// The pointer's shape over the layer's windows: the presenter shows it on the top-level window
// under the pointer. Gives the cursor set before; null hides the pointer. Headless it is only kept.
// WM_SETCURSOR goes to the window under the pointer before each move without a button held and
// each press (a held button keeps the shape, as a capture does).
HCURSOR SetCursor(HCURSOR cursor);

// The oldest living published top-level window of the session with the class and the title, else
// this process's own; null matches any.
HWND FindWindow(const char* className, const char* windowName);
HWND GetDlgItem(HWND parent, int id);
int GetDlgCtrlID(HWND hwnd);

// Enabling and focus (place and visibility: win/ui/WindowGeometry.h; IsLayerWindowVisible).
// Sets or clears WS_DISABLED, sending WM_ENABLE on a change; gives TRUE when it was disabled.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// Focus is per thread: WM_KILLFOCUS goes to the old window, WM_SETFOCUS to the new one. Gives the
// previous focus; null (and no change) for a window of another thread.
HWND SetFocus(HWND hwnd);
HWND GetFocus();

}  // namespace win
