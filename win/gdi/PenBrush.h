// Pens and brushes: solid colours, the hollow and null stock objects, system colours, and the fills
// that take a brush.
#pragma once

#include <memory>

#include "win/gdi/DrawTypes.h"
#include "win/gdi/GdiTable.h"

namespace win {

class Pen : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Pen;
  Pen(int style, int width, COLORREF colour)
      : GdiObject(kKind), style_(style), width_(width < 1 ? 1 : width), colour_(colour) {}
  int Style() const { return style_; }
  int Width() const { return width_; }  // at least 1
  COLORREF Colour() const { return colour_; }
  bool Draws() const { return style_ != PS_NULL; }

 private:
  int style_;
  int width_;
  COLORREF colour_;
};

class Brush : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Brush;
  // A hollow brush paints nothing.
  Brush(bool hollow, COLORREF colour) : GdiObject(kKind), hollow_(hollow), colour_(colour) {}
  bool Hollow() const { return hollow_; }
  COLORREF Colour() const { return colour_; }

 private:
  bool hollow_;
  COLORREF colour_;
};

// Null for an unknown style; a width below 1 is 1.
HPEN CreatePen(int style, int width, COLORREF colour);
HBRUSH CreateSolidBrush(COLORREF colour);
// Brushes, pens and fonts of the table above; null for other indexes. Stock objects outlive DeleteObject.
HGDIOBJ GetStockObject(int index);
// The layer's fixed classic colour scheme; 0 for an unknown index.
COLORREF GetSysColor(int index);
// A stock brush of the system colour; null for an unknown index.
HBRUSH GetSysColorBrush(int index);

// Fills rect with the brush (nothing for a hollow one). The brush may also be a system colour
// index plus one, as window classes give it. FALSE for a dead DC or brush.
BOOL FillRect(HDC hdc, const RECT& rect, HBRUSH brush);
// A one-pixel border inside rect in the brush's colour.
BOOL FrameRect(HDC hdc, const RECT& rect, HBRUSH brush);

// Under the table's lock: the stock object of an index above (made on first use), else null.
std::shared_ptr<GdiObject> StockObject(const GdiTable::Guard& guard, int index);
// Under the table's lock: the brush a handle names (a system colour index + 1 gives a solid one);
// null when it names none.
std::shared_ptr<Brush> FindBrush(const GdiTable::Guard& guard, HBRUSH brush);

}  // namespace win
