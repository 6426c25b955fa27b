// Internal to the window layer: where a window's shown scroll bars lie, how they look in
// its picture, and what a press or a drag on them asks for (for the presenter).
#pragma once

#include "win/gdi/GdiTypes.h"
#include "win/ui/WindowFrame.h"

namespace win {
class Bitmap;
}

namespace win::detail {

// A shown bar in window coordinates: the whole bar, its track (between the arrows) and thumb.
struct BarLayout {
  RECT bar;
  RECT track;
  RECT thumb;  // empty when the bar is disabled or has nothing to scroll
  bool vertical = false;
};

// The bar's layout in a window of the frame's size; false when it is hidden.
bool LayoutScrollBar(const WindowFrame& frame, int bar, BarLayout& out);
// Draws the frame's shown bars over a picture (32-bit) that holds the window at `at`, inside clip
// (picture coordinates; null: the whole picture).
void DrawScrollBars(Bitmap& picture, const WindowFrame& frame, POINT at = {}, const RECT* clip = nullptr);

// A press at a window point: the bar (SB_HORZ/SB_VERT) and its SB_* code, SB_THUMBTRACK for the
// thumb; false when the point is on no shown, enabled bar. Takes the window lock.
bool PressScrollBar(HWND hwnd, POINT point, int& bar, int& code, int& position);
// The position for the thumb dragged by pixels along its bar from position start.
int DragScrollThumb(HWND hwnd, int bar, int start, int pixels);

}  // namespace win::detail
