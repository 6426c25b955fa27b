// Scroll-bar state of the layer's windows and scrolling a window's pixels.
#include "win/ui/ScrollBars.h"

#include <algorithm>

#include "win/ui/Errors.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"

namespace win {

using detail::ScrollBarState;
using detail::State;
using detail::UiState;
using detail::Window;

namespace {

// The highest position: the range less the page (the whole range without a page).
int MaxPos(const ScrollBarState& bar) {
  const long long top = static_cast<long long>(bar.max) - (bar.page > 0 ? static_cast<long long>(bar.page) - 1 : 0);
  return static_cast<int>(std::clamp<long long>(top, bar.min, std::max(bar.min, bar.max)));
}

// The bar can move: its range is longer than its page.
bool CanScroll(const ScrollBarState& bar) { return MaxPos(bar) > bar.min; }

ScrollBarState* BarOf(UiState& state, HWND hwnd, int bar) {
  Window* w = state.FindOrFail(hwnd);
  if (w == nullptr) return nullptr;
  if (bar != SB_HORZ && bar != SB_VERT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &w->frame.bars[bar];
}

}  // namespace

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL) {
  int pos = 0;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ScrollBarState* b = BarOf(state, hwnd, bar);
    if (b == nullptr || info == nullptr) return 0;
    if (info->fMask & SIF_RANGE) {
      b->min = info->nMin;
      b->max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) b->page = info->nPage;
    if (info->fMask & SIF_POS) b->pos = info->nPos;
    b->pos = std::clamp(b->pos, b->min, MaxPos(*b));
    if (info->fMask & (SIF_RANGE | SIF_PAGE)) {
      if (CanScroll(*b)) {
        b->enabled = true;
      } else if (info->fMask & SIF_DISABLENOSCROLL) {
        b->enabled = false;
      } else {
        b->shown = false;
      }
    }
    pos = b->pos;
  }
  detail::NotifyFrameChanged(hwnd);
  return pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ScrollBarState* b = BarOf(state, hwnd, bar);
  if (b == nullptr || info == nullptr) return FALSE;
  if (info->fMask & SIF_RANGE) {
    info->nMin = b->min;
    info->nMax = b->max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = b->page;
  if (info->fMask & SIF_POS) info->nPos = b->pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = b->pos;
  return TRUE;
}

int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO info;
  info.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &info) ? info.nPos : 0;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    if (bar == SB_HORZ || bar == SB_BOTH) w->frame.bars[SB_HORZ].shown = show != FALSE;
    if (bar == SB_VERT || bar == SB_BOTH) w->frame.bars[SB_VERT].shown = show != FALSE;
  }
  detail::NotifyFrameChanged(hwnd);
  return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows) {
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    const bool enable = arrows != ESB_DISABLE_BOTH;
    if (bar == SB_HORZ || bar == SB_BOTH) w->frame.bars[SB_HORZ].enabled = enable;
    if (bar == SB_VERT || bar == SB_BOTH) w->frame.bars[SB_VERT].enabled = enable;
  }
  detail::NotifyFrameChanged(hwnd);
  return TRUE;
}

bool ScrollBarShown(HWND hwnd, int bar) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ScrollBarState* b = BarOf(state, hwnd, bar);
  return b != nullptr && b->shown;
}

bool ScrollBarEnabled(HWND hwnd, int bar) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ScrollBarState* b = BarOf(state, hwnd, bar);
  return b != nullptr && b->enabled;
}

}  // namespace win
