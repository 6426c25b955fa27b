// Scrolling the rows of list views and list boxes.
#include "win/ui/ListScroll.h"

#include <algorithm>

#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/ui/Controls.h"
#include "win/ui/ScrollBars.h"

namespace win::detail {
namespace {

constexpr int kWheelRows = 3;  // the platform's default for a notch

}  // namespace

void ListScroll::Update(HWND hwnd, int count, int page, bool bar) {
  page = std::max(page, 1);
  top = std::clamp(top, 0, std::max(0, count - page));
  if (!bar) return;
  SCROLLINFO info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  info.nMin = 0;
  info.nMax = std::max(0, count - 1);
  info.nPage = static_cast<UINT>(page);
  info.nPos = top;
  SetScrollInfo(hwnd, SB_VERT, &info, TRUE);  // hides the bar when everything fits
  if (count > page) ShowScrollBar(hwnd, SB_VERT, TRUE);
}

void ListScroll::Reveal(int row, int page) {
  page = std::max(page, 1);
  if (row < top) top = row;
  else if (row >= top + page) top = row - page + 1;
}

bool ListScroll::Scroll(UINT message, WPARAM wParam, int page) {
  page = std::max(page, 1);
  if (message == WM_MOUSEWHEEL) {
    wheel_ += static_cast<short>(HIWORD(wParam));
    const int notches = wheel_ / WHEEL_DELTA;
    wheel_ -= notches * WHEEL_DELTA;
    top -= notches * kWheelRows;
    return true;
  }
  if (message != WM_VSCROLL) return false;
  switch (static_cast<int>(LOWORD(wParam))) {
    case SB_LINEUP: --top; break;
    case SB_LINEDOWN: ++top; break;
    case SB_PAGEUP: top -= page; break;
    case SB_PAGEDOWN: top += page; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: top = static_cast<int>(HIWORD(wParam)); break;
    case SB_TOP: top = 0; break;
    case SB_BOTTOM: top = 0x7FFFFFFF; break;  // Update brings it to the last page
    default: break;
  }
  return true;
}

int ListScroll::KeyTarget(WPARAM key, int current, int count, int page) const {
  if (count <= 0) return -1;
  page = std::max(page, 1);
  const int last = count - 1, bottom = std::min(top + page - 1, last);
  switch (key) {
    case VK_UP: return current < 0 ? 0 : std::max(current - 1, 0);
    case VK_DOWN: return current < 0 ? 0 : std::min(current + 1, last);
    case VK_HOME: return 0;
    case VK_END: return last;
    // Page keys go to the edge of the rows in view first, then a page on.
    case VK_PRIOR: return current > top ? top : std::max(current - (page - 1), 0);
    case VK_NEXT: return current >= 0 && current < bottom ? bottom : std::min(std::max(current, 0) + (page - 1), last);
    default: return -1;
  }
}

}  // namespace win::detail
