// The session window's geometry as pure arithmetic: scale factors, the frame's sizing and
// placement, scroll offsets and the scaling cycle. No window is touched here.
#pragma once

#include "win/gdi/GdiTypes.h"

namespace geom {

struct Scale {
  int num = 1;
  int den = 1;
  friend bool operator==(const Scale&, const Scale&) = default;
};
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Scale steps are multiples of 1/30.
constexpr int kScaleSteps = 30;

// num/den divided by their greatest common divisor; anything not positive is 1/1.
Scale Reduce(int num, int den);
// The fit to the work area less the borders: 1/1 unless the picture reaches the available size.
Scale AutoscaleToWorkArea(Size picture, Size available);
// The fit to an area (the frame less its borders, or the monitor); may exceed 1.
Scale AutoscaleToArea(Size picture, Size area);
// The picture at the scale (64-bit arithmetic, a zero or negative denominator taken as 1/1),
// or unscaled without client scaling.
Size ScaledSize(Size picture, Scale scale, bool clientScaling);
// The largest frame: the scaled picture plus borders, limited to the work area in each dimension.
Size MaxFrameSize(Size scaled, Size border, Size workArea);

// WM_SIZING edges.
constexpr int WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4, WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6,
              WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8;
// Autoscaling: the proposed window rectangle's client size snapped to steps of the picture/30 with
// the picture's aspect kept and limited to the work area (and the picture itself); the dragged
// edges move, a side edge drags the bottom along, the top or bottom edge the right one.
win::RECT SnapSizing(int edge, const win::RECT& proposed, Size border, Size picture, Size workArea);
// Otherwise: a dragged edge is held back so the window is at most maxWindow.
win::RECT LimitSizing(int edge, const win::RECT& proposed, Size maxWindow);

// The full-screen frame: the monitor grown by one pixel left and top, two right and bottom.
win::RECT FullScreenRect(const win::RECT& monitor);
// Where the view goes in the frame: centred on the monitor in full screen (when narrower or lower),
// else at the frame's corner.
win::POINT ViewPlacement(bool fullScreen, Size monitor, Size scaled);

// A scroll by delta from offset, clamped so the offset stays in 0 .. total - visible; the change.
int ClampScroll(int offset, int delta, int total, int visible);
// An offset brought back into 0 .. total - visible.
int ClampOffset(int offset, int total, int visible);
// The change a frame scroll-bar message asks for (SB_* code, the thumb's value, the visible size).
int ScrollBarDelta(int code, int thumb, int offset, int visible);
// The full-screen edge scroll of a view point at the scale: dx, dy (0 when none).
win::POINT EdgeScrollDelta(int x, int y, Size monitor, Scale scale);

// The scaling and full-screen cycle.
enum class CycleStep { LeaveFullScreen, NormalScaling, EnterFullScreen, Autoscale };
CycleStep NextCycleStep(bool fullScreen, bool autoscaling, Size picture, int percent, Size monitor);
int CycleTooltipId(CycleStep step);  // strings 205, 206, 207
// Whether maximising goes to full screen (else the frame is fitted and centred).
bool MaximiseEntersFullScreen(bool autoscaling, Size scaledPicture, Size monitor);

}  // namespace geom
