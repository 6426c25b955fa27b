// A window's own scroll bars (its horizontal and vertical bar: range, page, position, shown,
// enabled) and scrolling a window's content.
#pragma once

#include "win/gdi/DrawTypes.h"
#include "win/ui/Messages.h"
#include "win/ui/Paint.h"

namespace win {

constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_BOTH = 3;

// Scroll-bar message codes (the low word of WM_HSCROLL/WM_VSCROLL's wParam).
constexpr int SB_LINEUP = 0, SB_LINELEFT = 0;
constexpr int SB_LINEDOWN = 1, SB_LINERIGHT = 1;
constexpr int SB_PAGEUP = 2, SB_PAGELEFT = 2;
constexpr int SB_PAGEDOWN = 3, SB_PAGERIGHT = 3;
constexpr int SB_THUMBPOSITION = 4;
constexpr int SB_THUMBTRACK = 5;
constexpr int SB_TOP = 6, SB_LEFT = 6;
constexpr int SB_BOTTOM = 7, SB_RIGHT = 7;
constexpr int SB_ENDSCROLL = 8;

constexpr UINT SIF_RANGE = 0x0001;
constexpr UINT SIF_PAGE = 0x0002;
constexpr UINT SIF_POS = 0x0004;
constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
constexpr UINT SIF_TRACKPOS = 0x0010;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

struct SCROLLINFO {
  UINT cbSize = sizeof(SCROLLINFO);
  UINT fMask = 0;
  int nMin = 0;
  int nMax = 0;
  UINT nPage = 0;
  int nPos = 0;
  int nTrackPos = 0;
};

constexpr UINT ESB_ENABLE_BOTH = 0x0000;
constexpr UINT ESB_DISABLE_BOTH = 0x0003;

// The bar's thickness where a window shows it (SM_CXVSCROLL, SM_CYHSCROLL).
constexpr int kScrollBarThickness = 16;

// Sets what fMask names; the position is kept within nMin .. nMax - nPage + 1. A bar with nothing
// to scroll is hidden unless SIF_DISABLENOSCROLL asks to disable it instead; a bar that can scroll
// again is enabled. Gives the new position.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
int GetScrollPos(HWND hwnd, int bar);
// bar: SB_HORZ, SB_VERT or SB_BOTH.
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show);
BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows);
// The bar is shown, and enabled.
bool ScrollBarShown(HWND hwnd, int bar);
bool ScrollBarEnabled(HWND hwnd, int bar);

constexpr UINT SW_SCROLLCHILDREN = 0x0001;
constexpr UINT SW_INVALIDATE = 0x0002;
constexpr UINT SW_ERASE = 0x0004;

// Moves the window's pixels within scroll (null: the client area), clipped to clip (null: the
// client area), by dx, dy; the uncovered part goes into update (its bounds) and, with
// SW_INVALIDATE, into the window's update area. SIMPLEREGION, NULLREGION when nothing was
// uncovered, ERROR (0) for a bad window. hrgnUpdate is not filled.
constexpr int NULLREGION = 1;
int ScrollWindowEx(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip, HRGN hrgnUpdate, RECT* update,
                   UINT flags);

}  // namespace win
