// Shapes, lines and brush fills on every bitmap kind, pixel by pixel (shapes are not antialiased).
#include "win/gdi/Shapes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/unit/win/gdi/DrawTestSupport.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/PenBrush.h"

namespace {

using namespace drawtest;

// The fixture holds no state. GetParam() names the bitmap kind, and each test builds its own
// Canvas from it, so a drawing is checked once for every kind in the list given to
// INSTANTIATE_TEST_SUITE_P.
class ShapesOnEveryKind : public ::testing::TestWithParam<Kind> {};

// Compares every pixel of the canvas with an expectation given as a function.
void ExpectPixels(const Canvas& c, const std::function<COLORREF(int, int)>& expected, const char* what) {
  int wrong = 0;
  // A bitmap with fewer colours may not keep a colour exactly, so pixels are compared with what
  // the canvas stores for the wanted colour. The map asks for that once per colour and not once
  // per pixel.
  std::map<COLORREF, COLORREF> stored;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const COLORREF want = expected(x, y);
      if (stored.count(want) == 0) stored[want] = c.Stored(want);
      // The counter rises for every mismatch, but only the first five are printed, so a drawing
      // that is wrong throughout does not flood the log and the total is still reported.
      if (c.At(x, y) != stored[want] && ++wrong <= 5)
        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << std::hex << c.At(x, y) << ", expected "
                      << stored[want];
    }
  EXPECT_EQ(wrong, 0) << what;
}

TEST_P(ShapesOnEveryKind, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
  Canvas c(GetParam(), 24, 20);
  UniqueBrush brush(CreateSolidBrush(kRed));
  HGDIOBJ oldBrush = SelectObject(c.dc.get(), brush.get());
  ASSERT_EQ(oldBrush, GetStockObject(WHITE_BRUSH));
  ASSERT_TRUE(Rectangle(c.dc.get(), 3, 2, 13, 9));
  ExpectPixels(c, [](int x, int y) {
    if (x < 3 || x >= 13 || y < 2 || y >= 9) return kWhite;
    // Right and bottom are exclusive: the call with 3, 2, 13, 9 covers columns 3 to 12 and rows 2
    // to 8, and the outline is the outermost pixel on each side.
    return (x == 3 || x == 12 || y == 2 || y == 8) ? kBlack : kRed;
  }, "1-pixel pen");

  // A wide pen draws its band inside the bounds; the corners given in any order.
  UniquePen wide(CreatePen(PS_SOLID, 3, kBlue));
  SelectObject(c.dc.get(), wide.get());
  ASSERT_TRUE(Rectangle(c.dc.get(), 23, 19, 14, 10));
  ExpectPixels(c, [](int x, int y) {
    // The corners sort to 14, 10, 23, 19, a square of 9 by 9. A 3-pixel band on each side leaves
    // only columns 17 to 19 and rows 13 to 15 for the brush.
    if (x >= 14 && x < 23 && y >= 10 && y < 19) return (x < 17 || x >= 20 || y < 13 || y >= 16) ? kBlue : kRed;
    // The first rectangle must still be there unchanged, so its expectation is repeated for the
    // rest of the canvas.
    if (x < 3 || x >= 13 || y < 2 || y >= 9) return kWhite;
    return (x == 3 || x == 12 || y == 2 || y == 8) ? kBlack : kRed;
  }, "3-pixel pen");
  // The pen and brush owners are destroyed before the canvas, so its DC is handed objects that
  // outlive them.
  SelectObject(c.dc.get(), oldBrush);
  SelectObject(c.dc.get(), GetStockObject(BLACK_PEN));
}

TEST_P(ShapesOnEveryKind, WithoutAPenTheFillLeavesOutTheLastRowAndColumn) {
  Canvas c(GetParam(), 12, 12);
  SelectObject(c.dc.get(), GetStockObject(NULL_PEN));
  SelectObject(c.dc.get(), GetStockObject(BLACK_BRUSH));
  ASSERT_TRUE(Rectangle(c.dc.get(), 2, 2, 8, 6));
  // The bounds 2, 2, 8, 6 would cover columns 2 to 7 and rows 2 to 5 with a pen. Without one the
  // fill stops one short on both axes, at column 6 and row 4.
  ExpectPixels(c, [](int x, int y) { return x >= 2 && x < 7 && y >= 2 && y < 5 ? kBlack : kWhite; }, "null pen");
  // A hollow brush and a null pen draw nothing at all.
  SelectObject(c.dc.get(), GetStockObject(HOLLOW_BRUSH));
  // The ellipse spans the whole canvas and the call still succeeds. Repeating the earlier
  // expectation shows that it changed no pixel.
  ASSERT_TRUE(Ellipse(c.dc.get(), 0, 0, 12, 12));
  ExpectPixels(c, [](int x, int y) { return x >= 2 && x < 7 && y >= 2 && y < 5 ? kBlack : kWhite; }, "nothing more");
}

TEST_P(ShapesOnEveryKind, LinesLeaveOutTheEndPoint) {
  Canvas c(GetParam(), 16, 16);
  ASSERT_TRUE(MoveToEx(c.dc.get(), 2, 5, nullptr));
  ASSERT_TRUE(LineTo(c.dc.get(), 10, 5));  // horizontal
  ASSERT_TRUE(LineTo(c.dc.get(), 10, 12));  // vertical, from the new current position
  MoveToEx(c.dc.get(), 0, 15, nullptr);
  ASSERT_TRUE(LineTo(c.dc.get(), 4, 11));  // diagonal, up and right
  ExpectPixels(c, [](int x, int y) {
    if (y == 5 && x >= 2 && x < 10) return kBlack;
    // The first line leaves out its end point (10, 5), but the second starts there and draws it.
    // The corner is black because of the second line only.
    if (x == 10 && y >= 5 && y < 12) return kBlack;
    // The diagonal from (0, 15) covers (1, 14), (2, 13) and (3, 12), whose coordinates all add up
    // to 15. The end point (4, 11) stays white.
    if (x + y == 15 && x < 4) return kBlack;
    return kWhite;
  }, "lines");
  POINT position;
  // MoveToEx hands back the position it replaces, which shows that LineTo moved to the end point
  // even though it did not draw it.
  MoveToEx(c.dc.get(), 0, 0, &position);
  EXPECT_EQ(position, (POINT{4, 11}));
}

TEST_P(ShapesOnEveryKind, EllipsesAndRoundRectanglesStayInsideTheirBoundsSymmetrically) {
  Canvas c(GetParam(), 30, 22);
  SelectObject(c.dc.get(), GetStockObject(BLACK_BRUSH));
  UniquePen pen(CreatePen(PS_SOLID, 1, kRed));
  SelectObject(c.dc.get(), pen.get());
  ASSERT_TRUE(Ellipse(c.dc.get(), 1, 1, 21, 13));  // 20 × 12
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      if (x < 1 || x >= 21 || y < 1 || y >= 13) {
        // ASSERT ends the test at the first bad pixel, since one misplaced shape would otherwise
        // report hundreds.
        ASSERT_EQ(c.At(x, y), c.Stored(kWhite)) << x << "," << y;
        continue;
      }
      // Mirror images across both axes of the bounds.
      ASSERT_EQ(c.At(x, y), c.At(21 - 1 - (x - 1), y)) << x << "," << y;
      // The mirror of row y is 13 - y, so row 1 pairs with row 12; for columns it is 21 - x, so 1
      // pairs with 20. An outline shifted by a single pixel breaks one of the pairs.
      ASSERT_EQ(c.At(x, y), c.At(x, 13 - 1 - (y - 1))) << x << "," << y;
    }
  EXPECT_EQ(c.At(1, 1), c.Stored(kWhite)) << "corners stay out";
  EXPECT_EQ(c.At(10, 6), c.Stored(kBlack)) << "the brush fills the middle";
  EXPECT_EQ(c.At(10, 1), c.Stored(kRed)) << "the pen touches the top";
  EXPECT_EQ(c.At(1, 6), c.Stored(kRed)) << "the pen touches the left side";

  // The shape covers columns 22 to 29 and rows 2 to 21, so it ends exactly at the right and bottom
  // edges of the 30 by 22 canvas. Column 29 must carry the pen, which shows that the exclusive
  // edge is not lost to clipping.
  ASSERT_TRUE(RoundRect(c.dc.get(), 22, 2, 30, 22, 6, 6));
  EXPECT_EQ(c.At(22, 2), c.Stored(kWhite)) << "the corner is rounded off";
  EXPECT_EQ(c.At(26, 2), c.Stored(kRed));
  EXPECT_EQ(c.At(22, 12), c.Stored(kRed));
  EXPECT_EQ(c.At(29, 12), c.Stored(kRed));
  EXPECT_EQ(c.At(26, 12), c.Stored(kBlack));
  SelectObject(c.dc.get(), GetStockObject(BLACK_PEN));
}

// The kinds differ in row order and in pixel format, so an error in row addressing or colour
// conversion shows up under the name of the kind that has it.
INSTANTIATE_TEST_SUITE_P(Kinds, ShapesOnEveryKind,
                         ::testing::Values(Kind::TopDown32, Kind::BottomUp32, Kind::BottomUp24, Kind::Rgb565,
                                           Kind::Palette8),
                         [](const auto& param) { return std::string(KindName(param.param)); });

TEST(Brushes, FillRectTakesBrushesAndSystemColourIndexes) {
  Canvas c(Kind::TopDown32, 8, 8);
  UniqueBrush red(CreateSolidBrush(kRed));
  ASSERT_TRUE(FillRect(c.dc.get(), RECT{-5, -5, 4, 4}, red.get()));  // clipped to the bitmap
  // A system colour travels in the handle itself as its index plus one. The added one keeps index
  // 0 apart from a null handle, which is refused below.
  ASSERT_TRUE(FillRect(c.dc.get(), RECT{4, 4, 8, 8}, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1)));
  ASSERT_TRUE(FillRect(c.dc.get(), RECT{0, 0, 8, 8}, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))));
  EXPECT_EQ(c.At(0, 0), kRed);
  EXPECT_EQ(c.At(3, 3), kRed);
  EXPECT_EQ(c.At(4, 4), GetSysColor(COLOR_BTNFACE));
  // Only the NULL_BRUSH fill covered this pixel, so it shows that such a fill succeeds and paints
  // nothing.
  EXPECT_EQ(c.At(5, 1), kWhite);
  EXPECT_FALSE(FillRect(c.dc.get(), RECT{0, 0, 1, 1}, nullptr));
  // The frame is one pixel wide and lies inside the rectangle, so column 7 and row 7 turn black
  // while (1, 1) keeps its red.
  ASSERT_TRUE(FrameRect(c.dc.get(), RECT{0, 0, 8, 8}, GetSysColorBrush(COLOR_WINDOWTEXT)));
  EXPECT_EQ(c.At(7, 3), kBlack);
  EXPECT_EQ(c.At(3, 7), kBlack);
  EXPECT_EQ(c.At(1, 1), kRed);
}

TEST(Brushes, SelectionGivesBackWhatItReplacesAndObjectsKnowTheirKind) {
  Canvas c(Kind::TopDown32, 2, 2);
  UniquePen pen(CreatePen(PS_DASH, 2, kRed));
  UniqueBrush brush(CreateSolidBrush(kBlue));
  // Pens and brushes occupy separate places in the DC: selecting the pen returns the default pen,
  // and the brush after it returns the default brush.
  EXPECT_EQ(SelectObject(c.dc.get(), pen.get()), GetStockObject(BLACK_PEN));
  EXPECT_EQ(SelectObject(c.dc.get(), brush.get()), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(GetCurrentObject(c.dc.get(), OBJ_PEN), pen.get());
  EXPECT_EQ(SelectObject(c.dc.get(), GetStockObject(BLACK_PEN)), pen.get());
  EXPECT_EQ(GetObjectType(pen.get()), OBJ_PEN);
  EXPECT_EQ(GetObjectType(brush.get()), OBJ_BRUSH);
  EXPECT_EQ(GetObjectType(GetStockObject(DEFAULT_GUI_FONT)), OBJ_FONT);
  // 42 is not a pen style, so no pen is made.
  EXPECT_EQ(CreatePen(42, 1, 0), nullptr);
  // Stock objects survive DeleteObject; a brush still selected keeps working after its handle goes.
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_PEN)));
  EXPECT_NE(GetObjectType(GetStockObject(BLACK_PEN)), 0u);
  HBRUSH temporary = CreateSolidBrush(kRed);
  SelectObject(c.dc.get(), temporary);
  // This differs from a bitmap, whose deletion is refused while a DC holds it.
  EXPECT_TRUE(DeleteObject(temporary));
  SelectObject(c.dc.get(), GetStockObject(NULL_PEN));
  // With the null pen the fill stops one short of the bounds, so 3 by 3 covers the 2 by 2 canvas.
  // The red pixel can only come from the brush whose handle is already deleted.
  EXPECT_TRUE(Rectangle(c.dc.get(), 0, 0, 3, 3));
  EXPECT_EQ(c.At(0, 0), kRed);
}

}  // namespace
