// Scroll-bar state of the layer's windows and scrolling a window's pixels.
#include "win/ui/ScrollBars.h"

#include <algorithm>

#include "win/gdi/Bitmap.h"
#include "win/ui/Errors.h"
#include "win/ui/ScrollBarParts.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace win {

using detail::ScrollBarState;
using detail::State;
using detail::UiState;
using detail::Window;

namespace {

// The highest position: the range less the page (the whole range without a page).
int MaxPos(const ScrollBarState& bar) {
  // A page of n positions keeps the last n - 1 of them out of reach: range 0 to 99 with page 10
  // gives 99 - 9 = 90, at which the page shows 90 to 99. A page of 0 or 1 leaves the whole range
  // reachable. The sum is done in 64 bits so that a large page cannot overflow int.
  const long long top = static_cast<long long>(bar.max) - (bar.page > 0 ? static_cast<long long>(bar.page) - 1 : 0);
  // A page longer than the range would give a top below min, such as 99 - 199 = -100 for page 200;
  // the clamp makes that min, which CanScroll reads as nothing to scroll.
  return static_cast<int>(std::clamp<long long>(top, bar.min, std::max(bar.min, bar.max)));
}

// The bar can move: its range is longer than its page.
bool CanScroll(const ScrollBarState& bar) { return MaxPos(bar) > bar.min; }

// The result points into the window's own frame, so the caller must already hold state.lock and
// must not use the pointer after releasing it.
ScrollBarState* BarOf(UiState& state, HWND hwnd, int bar) {
  Window* w = state.FindOrFail(hwnd);
  if (w == nullptr) return nullptr;
  // The constants double as indices into frame.bars, so SB_BOTH and SB_CTL have to be turned away
  // before the lookup.
  if (bar != SB_HORZ && bar != SB_VERT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &w->frame.bars[bar];
}

}  // namespace

// Merges the fields named in fMask into the bar, then settles position and visibility from the
// merged state. Returns the position after clamping, which may differ from the one asked for, or 0
// when there is no such bar or no info.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL) {
  int pos = 0;
  bool changed = false;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ScrollBarState* b = BarOf(state, hwnd, bar);
    if (b == nullptr || info == nullptr) return 0;
    const ScrollBarState before = *b;
    if (info->fMask & SIF_RANGE) {
      b->min = info->nMin;
      // An inverted range collapses to the single position nMin, which keeps min <= max for the
      // clamps and divisions elsewhere.
      b->max = std::max(info->nMin, info->nMax);
    }
    if (info->fMask & SIF_PAGE) b->page = info->nPage;
    if (info->fMask & SIF_POS) b->pos = info->nPos;
    // Runs whatever the mask holds, and after range and page are stored, because either can lower
    // the highest position. At position 90 in 0 to 99, a page growing from 10 to 20 pulls the
    // position back to 80.
    b->pos = std::clamp(b->pos, b->min, MaxPos(*b));
    // A call that sets only the position leaves enabled and shown alone.
    if (info->fMask & (SIF_RANGE | SIF_PAGE)) {
      if (CanScroll(*b)) {
        b->enabled = true;
      } else if (info->fMask & SIF_DISABLENOSCROLL) {
        // With SIF_DISABLENOSCROLL the bar keeps its place and is greyed, so the client area does
        // not change width or height.
        b->enabled = false;
      } else {
        b->shown = false;
      }
    }
    pos = b->pos;
    changed = !(before == *b);
  }
  // Called after the block has released the lock, since a std::mutex cannot be taken twice by one
  // thread; skipped when the call altered nothing.
  if (changed) detail::NotifyFrameChanged(hwnd);  // the shown bars follow
  return pos;
}

// Fills just the fields named in fMask and leaves the others as the caller had them.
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
  // No separate drag position is kept, so the tracking position equals the current one.
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = b->pos;
  return TRUE;
}

// A failure also gives 0, so the result alone does not tell it from a bar at position 0.
int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO info;
  info.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &info) ? info.nPos : 0;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  bool changed = false;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    // Both flags are read before either is written, so one comparison covers SB_BOTH as well as a
    // single bar.
    const bool wasH = w->frame.bars[SB_HORZ].shown, wasV = w->frame.bars[SB_VERT].shown;
    if (bar == SB_HORZ || bar == SB_BOTH) w->frame.bars[SB_HORZ].shown = show != FALSE;
    if (bar == SB_VERT || bar == SB_BOTH) w->frame.bars[SB_VERT].shown = show != FALSE;
    changed = wasH != w->frame.bars[SB_HORZ].shown || wasV != w->frame.bars[SB_VERT].shown;
  }
  if (!changed) return TRUE;
  // The client area changed size: what it shows is painted anew.
  InvalidateRect(hwnd, nullptr, TRUE);
  detail::NotifyFrameChanged(hwnd);
  return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, UINT bar, UINT arrows) {
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* w = state.FindOrFail(hwnd);
    if (w == nullptr) return FALSE;
    // The state has one flag for a bar, not one for each arrow: ESB_DISABLE_BOTH disables the bar
    // and any other value enables it.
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

// Reads the stored flag alone; a hidden bar can still count as enabled.
bool ScrollBarEnabled(HWND hwnd, int bar) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  ScrollBarState* b = BarOf(state, hwnd, bar);
  return b != nullptr && b->enabled;
}

}  // namespace win

namespace win::detail {
namespace {

constexpr int kThick = kScrollBarThickness;
// Lower bound in pixels, so that a long range with a small page still leaves a thumb that can be
// seen and grabbed.
constexpr int kMinThumb = 8;
constexpr COLORREF kTrackColour = RGB(230, 230, 230);
constexpr COLORREF kPartColour = RGB(160, 160, 160);
constexpr COLORREF kGlyphColour = RGB(60, 60, 60);
constexpr COLORREF kDisabledGlyph = RGB(190, 190, 190);

int Length(const BarLayout& l) { return l.vertical ? l.track.bottom - l.track.top : l.track.right - l.track.left; }
int ThumbLength(const BarLayout& l) {
  return l.vertical ? l.thumb.bottom - l.thumb.top : l.thumb.right - l.thumb.left;
}

// The picture with the window's place in it: window coordinates in, clipped pixels out.
struct Canvas {
  Bitmap& picture;
  POINT at;
  // In picture coordinates, and expected to lie within the picture, because the drawing helpers
  // test against nothing else.
  RECT clip;
  void Set(LONG x, LONG y, COLORREF c) {
    x += at.x;
    y += at.y;
    if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom) picture.SetPixel(x, y, c);
  }
};

void Fill(Canvas& canvas, const RECT& r, COLORREF c) {
  // Clipping the rectangle first spares a test for each pixel; an empty or inverted result simply
  // runs no loop.
  const RECT inside{std::max(r.left + canvas.at.x, canvas.clip.left), std::max(r.top + canvas.at.y, canvas.clip.top),
                    std::min(r.right + canvas.at.x, canvas.clip.right),
                    std::min(r.bottom + canvas.at.y, canvas.clip.bottom)};
  for (LONG y = inside.top; y < inside.bottom; ++y)
    for (LONG x = inside.left; x < inside.right; ++x) canvas.picture.SetPixel(x, y, c);
}

// A small triangle pointing away from the bar's middle, in an arrow square.
void Arrow(Canvas& canvas, const RECT& box, bool vertical, bool towardsEnd, COLORREF c) {
  const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  for (int i = 0; i < 4; ++i) {
    const int along = i - 2;
    // Towards the end the half-widths run 3, 2, 1, 0, giving rows of 7, 5, 3 and 1 pixels with the
    // tip last; the other way they run 0 to 3 with the tip first.
    const int half = towardsEnd ? 3 - i : i;  // the tip is the one-pixel row
    for (int k = -half; k <= half; ++k) {
      if (vertical) canvas.Set(cx + k, cy + along, c);
      else canvas.Set(cx + along, cy + k, c);
    }
  }
}

}  // namespace

// Works from the frame alone and takes no lock, so a caller passing a live window's frame must
// hold it. When it returns false, out is untouched; when it returns true, the thumb may still be
// empty.
bool LayoutScrollBar(const WindowFrame& frame, int bar, BarLayout& out) {
  if (bar != SB_HORZ && bar != SB_VERT) return false;
  const ScrollBarState& b = frame.bars[bar];
  if (!b.shown) return false;
  const int width = frame.rect.right - frame.rect.left, height = frame.rect.bottom - frame.rect.top;
  // When both bars are shown each stops one thickness short, leaving the corner square to neither.
  const bool other = frame.bars[bar == SB_HORZ ? SB_VERT : SB_HORZ].shown;
  out = BarLayout{};
  out.vertical = bar == SB_VERT;
  if (out.vertical) {
    out.bar = RECT{width - kThick, 0, width, height - (other ? kThick : 0)};
    out.track = RECT{out.bar.left, out.bar.top + kThick, out.bar.right, out.bar.bottom - kThick};
  } else {
    out.bar = RECT{0, height - kThick, width - (other ? kThick : 0), height};
    out.track = RECT{out.bar.left + kThick, out.bar.top, out.bar.right - kThick, out.bar.bottom};
  }
  const int track = Length(out);
  // A track of no length means the window is too small for more than the arrows. The bar still
  // counts as laid out, and passing this test also guarantees that span below is above zero.
  if (!b.enabled || !CanScroll(b) || track <= 0) return true;
  // Both ends of the range count, so 0 to 99 is 100 positions.
  const long long total = static_cast<long long>(b.max) - b.min + 1;
  const long long page = std::min<long long>(b.page, total);
  // The thumb takes the page's share of the track: 200 pixels with page 10 of 100 gives 20.
  // Without a page there is no share to show, so the thumb is as long as the bar is thick.
  int thumb = page > 0 ? static_cast<int>(std::max<long long>(kMinThumb, track * page / total)) : kThick;
  thumb = std::min(thumb, track);
  const int span = MaxPos(b) - b.min;
  // Maps min to the track's start and the highest position to the point where the thumb touches
  // its end. With track 200, thumb 20 and highest position 90, position 45 starts at 45 * 180 / 90
  // = 90.
  const int start = static_cast<int>(static_cast<long long>(b.pos - b.min) * (track - thumb) / span);
  if (out.vertical)
    out.thumb = RECT{out.track.left, out.track.top + start, out.track.right, out.track.top + start + thumb};
  else
    out.thumb = RECT{out.track.left + start, out.track.top, out.track.left + start + thumb, out.track.bottom};
  return true;
}

void DrawScrollBars(Bitmap& picture, const WindowFrame& frame, POINT at, const RECT* clip) {
  const RECT whole{0, 0, picture.Width(), picture.Height()};
  // The caller's clip is cut to the picture, which is what keeps Fill and Canvas::Set inside it.
  const RECT inside = clip == nullptr ? whole
                                      : RECT{std::max(clip->left, whole.left), std::max(clip->top, whole.top),
                                             std::min(clip->right, whole.right), std::min(clip->bottom, whole.bottom)};
  Canvas canvas{picture, at, inside};
  BarLayout layouts[2];
  bool shown[2] = {};
  for (int bar : {SB_HORZ, SB_VERT}) {
    BarLayout& l = layouts[bar];
    if (!LayoutScrollBar(frame, bar, l)) continue;
    shown[bar] = true;
    Fill(canvas, l.bar, kTrackColour);
    // An empty thumb is the layout's sign for a bar that is disabled or has nothing to scroll; its
    // arrows are greyed and no thumb is drawn.
    const bool live = !(l.thumb.right <= l.thumb.left || l.thumb.bottom <= l.thumb.top);
    const RECT first = l.vertical ? RECT{l.bar.left, l.bar.top, l.bar.right, l.track.top}
                                  : RECT{l.bar.left, l.bar.top, l.track.left, l.bar.bottom};
    const RECT last = l.vertical ? RECT{l.bar.left, l.track.bottom, l.bar.right, l.bar.bottom}
                                 : RECT{l.track.right, l.bar.top, l.bar.right, l.bar.bottom};
    Arrow(canvas, first, l.vertical, false, live ? kGlyphColour : kDisabledGlyph);
    Arrow(canvas, last, l.vertical, true, live ? kGlyphColour : kDisabledGlyph);
    if (live) Fill(canvas, RECT{l.thumb.left + 1, l.thumb.top + 1, l.thumb.right - 1, l.thumb.bottom - 1}, kPartColour);
  }
  // Neither bar's rectangle covers the corner between them, so it is filled here.
  if (shown[SB_HORZ] && shown[SB_VERT])
    Fill(canvas, RECT{layouts[SB_VERT].bar.left, layouts[SB_HORZ].bar.top, layouts[SB_VERT].bar.right,
                       layouts[SB_HORZ].bar.bottom}, kTrackColour);
}

// Leaves the three results unset when it returns false, which includes a press on the corner
// between two bars.
bool PressScrollBar(HWND hwnd, POINT p, int& bar, int& code, int& position) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  if (w == nullptr) return false;
  for (int b : {SB_HORZ, SB_VERT}) {
    BarLayout l;
    if (!LayoutScrollBar(w->frame, b, l)) continue;
    const RECT& r = l.bar;
    if (p.x < r.left || p.x >= r.right || p.y < r.top || p.y >= r.bottom) continue;
    bar = b;
    position = w->frame.bars[b].pos;
    // The up codes serve the horizontal bar too, as SB_LINELEFT and SB_PAGELEFT share their
    // values.
    const int along = l.vertical ? p.y : p.x;
    const int trackStart = l.vertical ? l.track.top : l.track.left;
    const int trackEnd = l.vertical ? l.track.bottom : l.track.right;
    const int thumbStart = l.vertical ? l.thumb.top : l.thumb.left;
    const int thumbEnd = l.vertical ? l.thumb.bottom : l.thumb.right;
    if (!w->frame.bars[b].enabled || thumbEnd <= thumbStart) code = -1;  // nothing to scroll
    else if (along < trackStart) code = SB_LINEUP;
    else if (along >= trackEnd) code = SB_LINEDOWN;
    else if (along < thumbStart) code = SB_PAGEUP;
    else if (along >= thumbEnd) code = SB_PAGEDOWN;
    else code = SB_THUMBTRACK;
    return true;  // on a bar: the press is the bar's even when it does nothing
  }
  return false;
}

// Converts the distance to a position without storing it. Pass the whole distance since the press
// along with the position at that time: the division drops fractions, so adding up small steps
// would lose movement.
int DragScrollThumb(HWND hwnd, int bar, int start, int pixels) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* w = state.Find(hwnd);
  BarLayout l;
  if (w == nullptr || !LayoutScrollBar(w->frame, bar, l)) return start;
  const ScrollBarState& b = w->frame.bars[bar];
  const int room = Length(l) - ThumbLength(l);
  if (room <= 0) return start;
  // The inverse of the thumb placement in LayoutScrollBar: with 180 pixels of room and 90
  // positions, a drag of 20 pixels moves by 10.
  const long long moved = static_cast<long long>(pixels) * (MaxPos(b) - b.min) / room;
  return static_cast<int>(std::clamp<long long>(start + moved, b.min, MaxPos(b)));
}

}  // namespace win::detail
