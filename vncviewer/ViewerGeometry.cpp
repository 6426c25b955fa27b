// The session window's geometry: scale factors, sizing, placement, scrolling and the cycle.
#include "vncviewer/ViewerGeometry.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "win/ui/ScrollBars.h"

namespace geom {
namespace {

using i64 = std::int64_t;

// The bounds are symmetric, so a 64-bit result too large for int saturates instead of wrapping.
int ToInt(i64 v) { return int(std::clamp<i64>(v, -0x7FFFFFFF, 0x7FFFFFFF)); }

// A number of 1/30 steps of side that fits best in length (below half a step rounds down).
int NearestSteps(int length, int side) { return ToInt((i64(length) * kScaleSteps * 2 + side) / (i64(side) * 2)); }
// Rounds down, so the resulting length still fits; side must not be zero, which the callers check
// first.
int StepsBelow(int length, int side) { return ToInt(i64(length) * kScaleSteps / side); }
// Truncates: 7 steps of a side of 1000 give 233.
int StepLength(int steps, int side) { return ToInt(i64(steps) * side / kScaleSteps); }

// At least one step, so a tiny area never yields a zero scale; 20 steps become 2/3.
Scale StepScale(i64 steps) { return Reduce(ToInt(std::max<i64>(steps, 1)), kScaleSteps); }

}  // namespace

Scale Reduce(int num, int den) {
  // The 1/1 fallback also keeps a zero denominator out of later divisions.
  if (num <= 0 || den <= 0) return {1, 1};
  const int g = std::gcd(num, den);
  return {num / g, den / g};
}

Scale AutoscaleToWorkArea(Size picture, Size available) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return {1, 1};
  // Both comparisons are strict: a picture as wide as the area falls through, and when width is
  // the tighter side its 30 steps reduce to 1/1 anyway.
  if (h < available.height && w < available.width) return {1, 1};
  // Cross-multiplying finds the tighter dimension without fractions. 1920x1080 into 1900x1000
  // compares 1920000 with 2052000, so height decides: 1000 * 30 / 1080 rounds down to 27 steps, or
  // 9/10, and the picture fits.
  if (i64(w) * available.height < i64(h) * available.width) return StepScale(i64(available.height) * kScaleSteps / h);
  return StepScale(i64(available.width) * kScaleSteps / w);
}

Scale AutoscaleToArea(Size picture, Size area) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return {1, 1};
  // Adding half the side rounds to the nearest step, unlike the work-area fit, so the result can
  // be slightly larger than the area: 1080 high into 1000 gives 28 steps, or 14/15, which is 1008
  // high.
  if (i64(area.height) * w < i64(h) * area.width) return StepScale((i64(area.height) * kScaleSteps + h / 2) / h);
  return StepScale((i64(area.width) * kScaleSteps + w / 2) / w);
}

Size ScaledSize(Size picture, Scale scale, bool clientScaling) {
  if (!clientScaling || scale.num <= 0 || scale.den <= 0) return picture;
  return {ToInt(i64(picture.width) * scale.num / scale.den), ToInt(i64(picture.height) * scale.num / scale.den)};
}

Size MaxFrameSize(Size scaled, Size border, Size workArea) {
  return {std::min(scaled.width + border.width, workArea.width), std::min(scaled.height + border.height, workArea.height)};
}

win::RECT SnapSizing(int edge, const win::RECT& proposed, Size border, Size picture, Size workArea) {
  const int w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return proposed;
  // A proposed window smaller than its borders counts as an empty client area; the clamp below
  // then raises it to one step.
  const int clientW = std::max(0, proposed.right - proposed.left - border.width);
  const int clientH = std::max(0, proposed.bottom - proposed.top - border.height);
  // The largest client size: the work area less the borders, at most the picture itself.
  const int maxSteps = std::clamp(std::min(StepsBelow(workArea.width - border.width, w),
                                           StepsBelow(workArea.height - border.height, h)),
                                  1, kScaleSteps);
  // A side edge follows the width and the top or bottom the height; a corner takes the smaller.
  // With a 1200x900 picture and a 620x500 client area, that is 16 against 17 steps, so a corner
  // drag gives 640x480 if the work area allows it.
  const int stepsW = NearestSteps(clientW, w), stepsH = NearestSteps(clientH, h);
  const bool side = edge == WMSZ_LEFT || edge == WMSZ_RIGHT;
  const bool topOrBottom = edge == WMSZ_TOP || edge == WMSZ_BOTTOM;
  const int steps = std::clamp(side ? stepsW : topOrBottom ? stepsH : std::min(stepsW, stepsH), 1, maxSteps);
  const int windowW = StepLength(steps, w) + border.width, windowH = StepLength(steps, h) + border.height;

  win::RECT r = proposed;
  const bool movesLeft = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
  const bool movesTop = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
  // The edge opposite the dragged one stays put, so the window does not drift while it snaps.
  if (movesLeft) r.left = r.right - windowW; else r.right = r.left + windowW;
  if (movesTop) r.top = r.bottom - windowH; else r.bottom = r.top + windowH;
  return r;
}

win::RECT LimitSizing(int edge, const win::RECT& proposed, Size maxWindow) {
  win::RECT r = proposed;
  // Only a dragged edge is pulled back; an excess width stays as it is while the top or bottom is
  // dragged.
  if (r.right - r.left > maxWindow.width) {
    if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) r.left = r.right - maxWindow.width;
    if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT) r.right = r.left + maxWindow.width;
  }
  if (r.bottom - r.top > maxWindow.height) {
    if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) r.top = r.bottom - maxWindow.height;
    if (edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT) r.bottom = r.top + maxWindow.height;
  }
  return r;
}

win::RECT FullScreenRect(const win::RECT& monitor) {
  return {monitor.left - 1, monitor.top - 1, monitor.right + 2, monitor.bottom + 2};
}

win::POINT ViewPlacement(bool fullScreen, Size monitor, Size scaled) {
  if (!fullScreen) return {0, 0};
  win::POINT p;
  // The extra pixel offsets the frame's overhang at the left and top: 1280 on a 1920 monitor goes
  // to 321 in the frame, which is 320 on the monitor.
  if (scaled.width < monitor.width) p.x = (monitor.width - scaled.width) / 2 + 1;
  if (scaled.height < monitor.height) p.y = (monitor.height - scaled.height) / 2 + 1;
  return p;
}

// The inner maximum keeps the upper bound from falling below 0 when the picture is smaller than
// the view; the offset is then 0.
int ClampOffset(int offset, int total, int visible) { return std::clamp(offset, 0, std::max(0, total - visible)); }

int ClampScroll(int offset, int delta, int total, int visible) {
  // From offset 90, a delta of 20 with total 300 and visible 200 gives only 10. An offset already
  // out of range is brought back even by a delta of 0.
  return ClampOffset(ToInt(i64(offset) + delta), total, visible) - offset;
}

int ScrollBarDelta(int code, int thumb, int offset, int visible) {
  switch (code) {
    case win::SB_LINEUP: return -2;
    case win::SB_LINEDOWN: return 2;
    case win::SB_PAGEUP: return -visible / 4;
    case win::SB_PAGEDOWN: return visible / 4;
    case win::SB_THUMBTRACK:
    // The thumb reports an absolute position, so it is turned into a change from the current
    // offset.
    case win::SB_THUMBPOSITION: return thumb - offset;
    default: return 0;
  }
}

win::POINT EdgeScrollDelta(int x, int y, Size monitor, Scale scale) {
  // An unusable scale becomes 1/1, which keeps the divisions below valid.
  const Scale s = scale.num > 0 && scale.den > 0 ? scale : Scale{};
  constexpr int kEdge = 8;
  win::POINT d;
  if (x < kEdge) d.x = -32 * s.num / s.den;
  else if (x >= monitor.width - kEdge) d.x = 32 * s.num / s.den;
  // Integer division drops the vertical step to 0 at scales below 1/8.
  if (y < kEdge) d.y = -8 * s.num / s.den;
  else if (y >= monitor.height - kEdge) d.y = 8 * s.num / s.den;
  return d;
}

CycleStep NextCycleStep(bool fullScreen, bool autoscaling, Size picture, int percent, Size monitor) {
  // Full screen is tested first, so it is left whether or not autoscaling is on.
  if (fullScreen) return CycleStep::LeaveFullScreen;
  if (autoscaling) return CycleStep::NormalScaling;
  const int p = percent > 0 ? percent : 100;
  // Both dimensions must reach the monitor: 1600x1200 at 150 percent is 2400x1800 and covers
  // 1920x1080.
  const bool coversMonitor = i64(picture.width) * p / 100 >= monitor.width && i64(picture.height) * p / 100 >= monitor.height;
  return coversMonitor ? CycleStep::EnterFullScreen : CycleStep::Autoscale;
}

int CycleTooltipId(CycleStep step) {
  switch (step) {
    case CycleStep::NormalScaling: return 206;
    case CycleStep::EnterFullScreen: return 207;
    // Serves both Autoscale and LeaveFullScreen.
    default: return 205;
  }
}

bool MaximiseEntersFullScreen(bool autoscaling, Size scaledPicture, Size monitor) {
  return autoscaling || (scaledPicture.width >= monitor.width && scaledPicture.height >= monitor.height);
}

}  // namespace geom
