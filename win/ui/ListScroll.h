// Internal to list views and list boxes: the first row shown, kept within the rows and on the
// window's vertical scroll bar, and where the bar, the wheel and the row keys move it.
#pragma once

#include "win/ui/Messages.h"

namespace win::detail {

class ListScroll {
 public:
  // Keeps the first row within count and page (the rows that fit whole); with bar, puts range,
  // page and position on the window's vertical bar, shown while the rows do not fit.
  void Update(HWND hwnd, int count, int page, bool bar);
  // Moves the first row so that row is in view.
  void Reveal(int row, int page);
  // WM_VSCROLL (its SB_* code and thumb position) and WM_MOUSEWHEEL (three rows a notch); false
  // for another message. Update follows.
  bool Scroll(UINT message, WPARAM wParam, int page);
  // Where a navigation key (arrows, Page Up/Down, Home, End) moves the current row (-1: none);
  // -1 for another key or an empty list.
  int KeyTarget(WPARAM key, int current, int count, int page) const;

  int top = 0;

 private:
  int wheel_ = 0;  // wheel turn short of a notch
};

}  // namespace win::detail
