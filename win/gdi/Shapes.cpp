// Shapes and lines. Cairo draws without antialiasing; one-pixel lines go through Bresenham's walk
// so that the end point is left out exactly as the platform does.
#include "win/gdi/Shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "win/gdi/CairoTarget.h"

namespace win {
namespace {

// Draws lines and outlined, filled shapes into the bitmap selected in a device context. A call
// works on a Snapshot of the context's state, and with no target bitmap it draws nothing and still
// reports success. Rectangle, RoundRect and Ellipse order their corners and pass Shape a function
// that adds their outline, so filling and pen bands are handled in one place. LineTo also moves
// the stored position, and Polygon strokes its own outline.
constexpr int kMaxPolygonPoints = 65536;

struct Box {
  double left, top, right, bottom;
};

// Swaps reversed edges, so Shape can take a small difference as "nothing to draw": 10 to 4 becomes
// 4 to 10.
Box Ordered(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  return Box{double(left), double(top), double(right), double(bottom)};
}

void EllipsePath(cairo_t* cr, const Box& b) {
  const double rx = (b.right - b.left) / 2, ry = (b.bottom - b.top) / 2;
  // A box one pixel wide reaches this with width 0 when Shape has no pen; scaling by 0 would put
  // the cairo context into an error state.
  if (rx <= 0 || ry <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, b.left + rx, b.top + ry);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The path keeps its scaled coordinates, while the restored matrix keeps a later stroke from
  // being scaled too.
  cairo_restore(cr);
}

void RoundPath(cairo_t* cr, const Box& b, double rx, double ry) {
  // Radii stop at half a side: in a box 20 wide, rx 15 becomes 10 and the straight part of that
  // edge vanishes.
  rx = std::min(rx, (b.right - b.left) / 2);
  ry = std::min(ry, (b.bottom - b.top) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, b.left, b.top, b.right - b.left, b.bottom - b.top);
    return;
  }
  auto corner = [cr, rx, ry](double cx, double cy, double from) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, from + M_PI / 2);
    cairo_restore(cr);
  };
  // Without a new sub-path, cairo_arc would draw a line from the end of the previous outline when
  // Shape adds the inner one.
  cairo_new_sub_path(cr);
  // The arcs go clockwise from the top right, and cairo joins each to the one before it, which
  // gives the straight sides.
  corner(b.right - rx, b.top + ry, -M_PI / 2);
  corner(b.right - rx, b.bottom - ry, 0);
  corner(b.left + rx, b.bottom - ry, M_PI / 2);
  corner(b.left + rx, b.top + ry, M_PI);
  cairo_close_path(cr);
}

// Lengths grow with the pen: a dashed pen of width 3 draws 18 and skips 6. Other styles leave the
// dash setting alone.
void SetDash(cairo_t* cr, const Pen& pen) {
  const double w = pen.Width();
  if (pen.Style() == PS_DASH) {
    const double dash[] = {6 * w, 2 * w};
    cairo_set_dash(cr, dash, 2, 0);
  } else if (pen.Style() == PS_DOT) {
    const double dot[] = {w, w};
    cairo_set_dash(cr, dot, 2, 0);
  }
}

// A closed shape in bounds: the brush fills the inside, the pen draws a band of its width inside
// the bounds. path(cr, box) adds the outline of a shape fitting box.
template <class Path>
BOOL Shape(HDC hdc, Box bounds, Path path) {
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  if (!dc.target) return TRUE;
  if (bounds.right - bounds.left < 1 || bounds.bottom - bounds.top < 1) return TRUE;
  CairoTarget target(dc.target);
  if (!target.Valid()) return FALSE;
  cairo_t* cr = target.Context();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const bool pen = dc.pen->Draws();
  // Without a pen the platform's fill leaves out the last column and row.
  if (!pen) {
    bounds.right -= 1;
    bounds.bottom -= 1;
  }
  // The fill comes first because the pen's band is painted over its edge; cairo_fill also clears
  // the path for the pen.
  if (!dc.brush->Hollow()) {
    path(cr, bounds);
    SetSource(cr, dc.brush->Colour());
    cairo_fill(cr);
  }
  if (pen) {
    const double w = dc.pen->Width();
    SetSource(cr, dc.pen->Colour());
    if (dc.pen->Style() == PS_SOLID || dc.pen->Style() == PS_INSIDEFRAME) {
      // The band between the outline and the outline moved in by the pen's width.
      path(cr, bounds);
      Box inner{bounds.left + w, bounds.top + w, bounds.right - w, bounds.bottom - w};
      // With bounds 10 wide and a pen of 2, the inner outline spans 2 to 8 and the even-odd rule
      // leaves it unpainted. A pen too wide for an inner box fills the whole shape.
      if (inner.right > inner.left && inner.bottom > inner.top) path(cr, inner);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_fill(cr);
    } else {
      // Half the pen's width inwards keeps the stroke within the bounds: for 0 to 10 and width 2
      // the line runs at 1 and 9.
      Box centre{bounds.left + w / 2, bounds.top + w / 2, bounds.right - w / 2, bounds.bottom - w / 2};
      path(cr, centre);
      cairo_set_line_width(cr, w);
      SetDash(cr, *dc.pen);
      cairo_stroke(cr);
    }
  }
  return TRUE;
}

}  // namespace

BOOL LineTo(HDC hdc, int x, int y) {
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  const POINT from = dc.position;
  // The position moves even when nothing is drawn or drawing fails later; the old one is already
  // in from.
  SetPosition(hdc, POINT{x, y});
  if (!dc.target || !dc.pen->Draws()) return TRUE;
  if (dc.pen->Width() == 1 && dc.pen->Style() == PS_SOLID) {
    Bitmap& b = *dc.target;
    const DWORD value = b.Format().Encode(dc.pen->Colour());
    std::int64_t x0 = from.x, y0 = from.y;
    const std::int64_t dx = std::llabs(x - x0), dy = -std::llabs(y - y0);
    const int sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
    std::int64_t err = dx + dy;
    // Only the part that can touch the bitmap is walked: a far-off line costs nothing.
    const std::int64_t steps = std::max(dx, -dy);
    if (steps > 4 * std::int64_t{Bitmap::kMaxSide}) return TRUE;
    // From (0, 0) to (3, 1) the walk starts with err 2 and sets (0, 0), (1, 0) and (2, 1), then
    // stops before the end point.
    while (x0 != x || y0 != y) {
      if (x0 >= 0 && y0 >= 0 && x0 < b.Width() && y0 < b.Height())
        b.SetValue(static_cast<LONG>(x0), static_cast<LONG>(y0), value);
      // Both tests use the same e2, so one step can move diagonally.
      const std::int64_t e2 = 2 * err;
      if (e2 >= dy) { err += dy; x0 += sx; }
      if (e2 <= dx) { err += dx; y0 += sy; }
    }
    return TRUE;
  }
  CairoTarget target(dc.target);
  if (!target.Valid()) return FALSE;
  cairo_t* cr = target.Context();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  SetSource(cr, dc.pen->Colour());
  cairo_set_line_width(cr, dc.pen->Width());
  SetDash(cr, *dc.pen);
  // Whole coordinates are pixel corners in cairo; adding 0.5 runs the line through pixel centres.
  cairo_move_to(cr, from.x + 0.5, from.y + 0.5);
  cairo_line_to(cr, x + 0.5, y + 0.5);
  cairo_stroke(cr);
  return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  return Shape(hdc, Ordered(left, top, right, bottom), [](cairo_t* cr, const Box& b) {
    cairo_rectangle(cr, b.left, b.top, b.right - b.left, b.bottom - b.top);
  });
}

BOOL RoundRect(HDC hdc, int left, int top, int right, int bottom, int width, int height) {
  // The arguments are full diameters and their sign is ignored.
  const double rx = std::abs(width) / 2.0, ry = std::abs(height) / 2.0;
  return Shape(hdc, Ordered(left, top, right, bottom),
               [rx, ry](cairo_t* cr, const Box& b) { RoundPath(cr, b, rx, ry); });
}

BOOL Ellipse(HDC hdc, int left, int top, int right, int bottom) {
  return Shape(hdc, Ordered(left, top, right, bottom), [](cairo_t* cr, const Box& b) { EllipsePath(cr, b); });
}

BOOL Polygon(HDC hdc, const POINT* points, int count) {
  if (points == nullptr || count < 2 || count > kMaxPolygonPoints) return FALSE;
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  if (!dc.target) return TRUE;
  CairoTarget target(dc.target);
  if (!target.Valid()) return FALSE;
  cairo_t* cr = target.Context();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // The path is built once for the fill and once for the stroke, since cairo clears it after each.
  auto path = [&] {
    cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
    for (int i = 1; i < count; ++i) cairo_line_to(cr, points[i].x + 0.5, points[i].y + 0.5);
    cairo_close_path(cr);
  };
  if (!dc.brush->Hollow()) {
    path();
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);  // the platform's default ALTERNATE mode
    SetSource(cr, dc.brush->Colour());
    cairo_fill(cr);
  }
  if (dc.pen->Draws()) {
    path();
    SetSource(cr, dc.pen->Colour());
    cairo_set_line_width(cr, dc.pen->Width());
    SetDash(cr, *dc.pen);
    cairo_stroke(cr);
  }
  return TRUE;
}

}  // namespace win
