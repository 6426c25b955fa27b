// Painting windows of the layer: update areas, WM_PAINT, window DCs on each window's backing
// surface, and window regions.
#pragma once

#include "win/gdi/DrawTypes.h"
#include "win/ui/Messages.h"

namespace win {

struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;  // the background still needs erasing (WM_ERASEBKGND gave 0)
  RECT rcPaint;         // the update area's bounds, client coordinates
};

constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;


// rect null: the whole client area. The window's thread gets WM_PAINT once its queue has nothing
// posted; erase asks for WM_ERASEBKGND in BeginPaint.
// Each window keeps its own surface, so children are not invalidated with their parent.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
// The update area's bounds (empty when none); TRUE when there is one.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Sends WM_PAINT now when the window (and then each child) has an update area. Own thread only.
BOOL UpdateWindow(HWND hwnd);
BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN region, UINT flags);

// A DC on the window's surface (not clipped); the update area becomes valid.
// Sends WM_ERASEBKGND first when erasing was asked (DefWindowProc fills with the class brush).
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);

// A DC on the window's backing surface (client coordinates); the presenter shows what is drawn
// once the DC is released. Null for a dead window.
HDC GetWindowSurfaceDC(HWND hwnd);
// Frees a DC of GetWindowSurfaceDC or BeginPaint and marks the window's picture changed; 0 when
// hdc is not one.
int ReleaseWindowSurfaceDC(HWND hwnd, HDC hdc);

// The window keeps the region (window coordinates) and shows only the pixels inside it; null
// removes it. The region handle belongs to the window afterwards.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw);
// Copies the window's region into region; ERROR (0) without one, SIMPLEREGION/COMPLEXREGION else.
int GetWindowRgn(HWND hwnd, HRGN region);
constexpr int ERROR = 0;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;

}  // namespace win
