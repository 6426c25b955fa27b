// The painted look on real memory DCs and layer windows: menu measuring and drawing, heading
// labels, the dialog background and the label colours that must match it, the scale texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "morvex/uiHelpers.h"
#include "morvex/uiTheme.h"
#include "tests/unit/win/gdi/DrawTestSupport.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Fill.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/gdi/WindowPicture.h"
#include "win/ui/Controls.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;
using drawtest::Canvas;
using drawtest::Kind;

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGrey = RGB(192, 192, 192);
constexpr COLORREF kGreen = RGB(0, 128, 0);

// Each test gets a fresh window whose messages go through handler_. The scale factors are shared
// by the whole process, so they are put back to 1.0 before and after.
class UiPaint : public testing::Test {
 protected:
  void SetUp() override {
    RegisterControlClasses();
    SetDpiScale(1.0, 1.0);
    window_ = uitest::MakeWindow(&handler_);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window_);
    SetDpiScale(1.0, 1.0);
  }

  uitest::TempRoot root_;
  uitest::Handler handler_;
  HWND window_ = nullptr;
};

// The expected sizes are measured with the stock GUI font at scale 1; one pixel of canvas is
// enough because only its DC is needed. The old font is selected back before the canvas goes.
SIZE GuiTextSize(const std::string& text) {
  Canvas canvas(Kind::TopDown32, 1, 1);
  HGDIOBJ old = SelectObject(canvas.dc.get(), GetStockObject(DEFAULT_GUI_FONT));
  SIZE size;
  GetTextExtentPoint32(canvas.dc.get(), text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(canvas.dc.get(), old);
  return size;
}

// Counts the pixels of the area that have exactly this colour.
int CountColour(const Canvas& canvas, const RECT& area, COLORREF colour) {
  // As is usual for a RECT, right and bottom are exclusive: {1, 1, 5, 19} covers 4 * 18 pixels.
  // Each comparison adds 0 or 1.
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) count += canvas.At(x, y) == colour;
  return count;
}

// The largest of the pixels' smallest channels: how near to white the brightest pixel comes.
int Brightest(const Canvas& canvas, const RECT& area) {
  int best = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      const COLORREF c = canvas.At(x, y);
      // Taking the smallest channel keeps a strong blue from passing as bright: (0, 0, 255) counts
      // as 0, while (255, 255, 255) counts as 255.
      best = std::max(best, int{std::min({GetRValue(c), GetGValue(c), GetBValue(c)})});
    }
  return best;
}

COLORREF PictureAt(HWND hwnd, int x, int y) {
  UniqueBitmap picture(CreateWindowPicture(hwnd));
  UniqueDC dc(CreateCompatibleDC(nullptr));
  HGDIOBJ old = SelectObject(dc.get(), picture.get());
  const COLORREF c = GetPixel(dc.get(), x, y);
  // The bitmap is deselected before the two owners release the DC and the picture.
  SelectObject(dc.get(), old);
  return c;
}

TEST_F(UiPaint, DpiFactorsComeFromTheScreen) {
  // Factors other than 1.0 come first, so the values below can only be there because InitDpiScale
  // replaced them.
  SetDpiScale(2.0, 3.0);
  InitDpiScale();
  EXPECT_DOUBLE_EQ(DpiScaleX(), 1.0);  // the layer's screen has 96 pixels per inch
  EXPECT_DOUBLE_EQ(DpiScaleY(), 1.0);
}

TEST_F(UiPaint, MenuItemsMeasureTheirTextScaledWithPadding) {
  HMENU menu = CreatePopupMenu();
  const std::string longText(300, 'W');
  ASSERT_TRUE(AppendMenu(menu, MF_OWNERDRAW, 7, "Settings..."));
  ASSERT_TRUE(AppendMenu(menu, MF_OWNERDRAW, 8, longText.c_str()));
  ASSERT_TRUE(AppendMenu(menu, MF_SEPARATOR | MF_OWNERDRAW, 0, nullptr));
  const SIZE text = GuiTextSize("Settings...");
  const SIZE cut = GuiTextSize(longText.substr(0, 255));
  ASSERT_GT(text.cx, 0);
  struct Case {
    double x, y;
  };
  for (Case c : {Case{1.0, 1.0}, Case{1.5, 1.25}, Case{2.0, 2.0}}) {
    SCOPED_TRACE(c.x);
    SetDpiScale(c.x, c.y);
    // The item is named by its command id, 7. Width and height start at 0, so what is read
    // afterwards was written by the call.
    MEASUREITEMSTRUCT m{ODT_MENU, 0, 7, 0, 0, 0};
    MeasureMenuItem(window_, menu, &m);
    // The padding of 10 is added after scaling and is not scaled itself; the fraction is dropped
    // last. A text 61 pixels wide at 1.5 gives 91.5 + 10 = 101.5, so 101.
    EXPECT_EQ(m.itemWidth, static_cast<UINT>(text.cx * c.x + 10));
    EXPECT_EQ(m.itemHeight, static_cast<UINT>(text.cy * c.y + 6));
    MEASUREITEMSTRUCT longItem{ODT_MENU, 0, 8, 0, 0, 0};
    MeasureMenuItem(window_, menu, &longItem);
    // Only the first 255 of the 300 characters are measured.
    EXPECT_EQ(longItem.itemWidth, static_cast<UINT>(cut.cx * c.x + 10));
    MEASUREITEMSTRUCT separator{ODT_MENU, 0, 0, 0, 0, 0};
    MeasureMenuItem(window_, menu, &separator);
    // A separator measures 1 by 1 at each of the scales; neither factor nor padding applies.
    EXPECT_EQ(separator.itemWidth, 1u);
    EXPECT_EQ(separator.itemHeight, 1u);
  }
  DestroyMenu(menu);
}

TEST_F(UiPaint, MenuItemsPaintInTheProgramsBlues) {
  HMENU menu = CreatePopupMenu();
  ASSERT_TRUE(AppendMenu(menu, MF_OWNERDRAW, 7, "HIll"));
  struct Case {
    UINT state;
    COLORREF fill;
    COLORREF text;
  };
  // Fill and text colour are chosen separately: selected or hot gives the light fill, disabled or
  // inactive gives grey text. The last row combines the two.
  const Case cases[] = {{0, kUiDarkBlue, kWhite},
                        {ODS_SELECTED, kUiLightBlue, kWhite},
                        {ODS_HOTLIGHT, kUiLightBlue, kWhite},
                        {ODS_DISABLED, kUiDarkBlue, kGrey},
                        {ODS_SELECTED | ODS_INACTIVE, kUiLightBlue, kGrey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The canvas is larger than the 120 by 20 item, so paint that spills over the item's edge can
    // be seen.
    Canvas canvas(Kind::TopDown32, 140, 30);
    // For a menu item the window field carries the menu handle, from which the text for id 7 is
    // found.
    DRAWITEMSTRUCT draw{ODT_MENU, 0, 7, ODA_DRAWENTIRE, c.state, reinterpret_cast<HWND>(menu),
                        canvas.dc.get(), RECT{0, 0, 120, 20}, 0};
    DrawMenuItem(&draw);
    EXPECT_EQ(canvas.At(0, 0), kUiDarkBlue);  // the frame
    EXPECT_EQ(canvas.At(119, 19), kUiDarkBlue);
    EXPECT_EQ(canvas.At(2, 10), c.fill);
    EXPECT_EQ(canvas.At(110, 15), c.fill);
    EXPECT_EQ(canvas.At(130, 25), kWhite);  // outside the item
    // The text starts 5 right and 2 below the corner, in its colour (smoothed at the edges).
    EXPECT_EQ(CountColour(canvas, RECT{1, 1, 5, 19}, c.fill), 4 * 18);
    // Row 1 lies inside the one-pixel frame and above the text, so x from 1 to 118 must be pure
    // fill: 118 pixels.
    EXPECT_EQ(CountColour(canvas, RECT{1, 1, 119, 2}, c.fill), 118);
    const int brightest = Brightest(canvas, RECT{5, 2, 60, 19});
    // Smoothing may keep thin strokes from reaching their full colour, so the brightest pixel is
    // tested against a range. White text must come to 224 or more, while grey text can never
    // exceed its own 192.
    if (c.text == kWhite) {
      EXPECT_GE(brightest, 224);
    } else {
      EXPECT_LE(brightest, 192);
      EXPECT_GE(brightest, 160);
    }
  }
  DestroyMenu(menu);
}

TEST_F(UiPaint, MenuSeparatorsAreTwoLinesAlongTheTop) {
  HMENU menu = CreatePopupMenu();
  ASSERT_TRUE(AppendMenu(menu, MF_SEPARATOR | MF_OWNERDRAW, 0, nullptr));
  Canvas canvas(Kind::TopDown32, 140, 12);
  // Green occurs in neither line, so a pixel that is still green was not painted.
  FillSolidRect(canvas.dc.get(), RECT{0, 0, 140, 12}, kGreen);
  DRAWITEMSTRUCT draw{ODT_MENU, 0, 0, ODA_DRAWENTIRE, 0, reinterpret_cast<HWND>(menu), canvas.dc.get(),
                      RECT{10, 2, 130, 10}, 0};
  DrawMenuItem(&draw);
  // The item covers x from 10 to 129. Dark blue shows for five pixels at each end, 10 to 14 and
  // 125 to 129, and white fills 15 to 124 between them, all in row 2.
  EXPECT_EQ(canvas.At(10, 2), kUiDarkBlue);
  EXPECT_EQ(canvas.At(14, 2), kUiDarkBlue);
  EXPECT_EQ(canvas.At(15, 2), kWhite);
  EXPECT_EQ(canvas.At(70, 2), kWhite);
  EXPECT_EQ(canvas.At(124, 2), kWhite);
  EXPECT_EQ(canvas.At(125, 2), kUiDarkBlue);
  EXPECT_EQ(canvas.At(129, 2), kUiDarkBlue);
  EXPECT_EQ(canvas.At(130, 2), kGreen);
  EXPECT_EQ(canvas.At(70, 3), kGreen);  // nothing below the line
  EXPECT_EQ(canvas.At(70, 1), kGreen);
  DestroyMenu(menu);
}

TEST_F(UiPaint, HeadingLabelsRepaintAtOnceAsWhiteTextOnDarkBlue) {
  ShowWindow(window_, SW_SHOW);
  HWND label = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE, 0, 0, 120, 40, window_, 5, nullptr);
  ASSERT_NE(label, nullptr);
  const LONG_PTR old = SetWindowLongPtr(label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HeadingLabelProc));
  ASSERT_NE(old, 0);
  // The replaced procedure is kept in the user data, so that messages such as reading the text can
  // still reach it.
  SetWindowLongPtr(label, GWLP_USERDATA, old);
  UpdateWindow(label);
  EXPECT_NE(PictureAt(label, 60, 35), kUiDarkBlue);  // no text, no heading

  // No message loop runs here: the text change itself paints.
  ASSERT_TRUE(SetWindowText(label, "Heading"));
  char text[32] = {};
  EXPECT_EQ(GetWindowText(label, text, sizeof text), 7);  // the old procedure keeps the text
  EXPECT_STREQ(text, "Heading");
  EXPECT_EQ(PictureAt(label, 60, 35), kUiDarkBlue);
  EXPECT_EQ(PictureAt(label, 60, 1), kUiDarkBlue);
  EXPECT_NE(PictureAt(label, 0, 0), kUiDarkBlue);  // the rounded corner
  // CountColour and Brightest work on a Canvas, so the label's picture is copied into one.
  UniqueBitmap picture(CreateWindowPicture(label));
  Canvas canvas(Kind::TopDown32, 120, 40);
  UniqueDC source(CreateCompatibleDC(nullptr));
  HGDIOBJ before = SelectObject(source.get(), picture.get());
  BitBlt(canvas.dc.get(), 0, 0, 120, 40, source.get(), 0, 0, SRCCOPY);
  SelectObject(source.get(), before);
  EXPECT_GE(Brightest(canvas, RECT{3, 3, 117, 37}), 224);
  // Rows 1 and 2 for x from 2 to 117 make 2 * 116 pixels. The outermost pixels are left out
  // because the corners are rounded.
  EXPECT_EQ(CountColour(canvas, RECT{2, 1, 118, 3}, kUiDarkBlue), 2 * 116);  // the text is inset
  EXPECT_EQ(CountColour(canvas, RECT{1, 2, 3, 38}, kUiDarkBlue), 2 * 36);
}

// Labels, check boxes and headings fill their background with the parent's label colour; a
// heading whose text is cleared shows that colour again; a control repaints when it is disabled.
TEST_F(UiPaint, LabelsTakeTheParentsColourAndHeadingsClearToIt) {
  UniqueBrush green(CreateSolidBrush(kGreen));
  // Answers the colour request with the green brush and leaves everything else to the default
  // procedure.
  handler_ = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_CTLCOLORSTATIC) return reinterpret_cast<LRESULT>(green.get());
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  ShowWindow(window_, SW_SHOW);
  HWND label = CreateWindowEx(0, WC_STATIC, "x", WS_CHILD | WS_VISIBLE, 0, 0, 60, 20, window_, 1, nullptr);
  HWND check = CreateWindowEx(0, WC_BUTTON, "x", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0, 20, 60, 20, window_, 2,
                              nullptr);
  HWND push = CreateWindowEx(0, WC_BUTTON, "x", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 40, 60, 20, window_, 3,
                             nullptr);
  HWND heading = CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE, 0, 60, 60, 20, window_, 4, nullptr);
  ASSERT_TRUE(label && check && push && heading);
  // The old procedure is stored before HeadingLabelProc is installed, so the new one finds it from
  // its first message on.
  SetWindowLongPtr(heading, GWLP_USERDATA, GetWindowLongPtr(heading, GWLP_WNDPROC));
  SetWindowLongPtr(heading, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HeadingLabelProc));
  for (HWND w : {label, check, push, heading}) UpdateWindow(w);
  // The point (50, 15) lies well away from the single letter, so it shows background only.
  EXPECT_EQ(PictureAt(label, 50, 15), kGreen);
  EXPECT_EQ(PictureAt(check, 50, 15), kGreen);
  EXPECT_NE(PictureAt(push, 50, 15), kGreen);  // push buttons keep their face
  EXPECT_EQ(PictureAt(heading, 0, 0), kGreen);

  // No UpdateWindow follows either text change: the heading has to repaint within the call, both
  // when it gets a text and when it loses it.
  ASSERT_TRUE(SetWindowText(heading, "Help"));
  EXPECT_EQ(PictureAt(heading, 30, 10), kUiDarkBlue);
  EXPECT_EQ(PictureAt(heading, 0, 0), kGreen);  // behind the rounded corner
  ASSERT_TRUE(SetWindowText(heading, ""));
  EXPECT_EQ(PictureAt(heading, 30, 10), kGreen);

  RECT pending{};
  // Nothing may be waiting to be painted beforehand, or the area found after EnableWindow would
  // prove nothing.
  EXPECT_FALSE(GetUpdateRect(check, &pending, FALSE));
  EnableWindow(check, FALSE);
  EXPECT_TRUE(GetUpdateRect(check, &pending, FALSE));
  // The handler refers to the local brush, which is gone before TearDown destroys the window, so
  // it must not be called any more.
  handler_ = nullptr;
}

TEST_F(UiPaint, DialogBackgroundTakesTheBottomRowsOfTheBitmap) {
  BITMAP info;
  ASSERT_NE(GetObject(UiBackgroundBitmap(), info), 0);
  // One pixel is wide enough because the colour changes only from row to row; painting stretches
  // it across the window.
  EXPECT_EQ(info.bmWidth, 1);
  EXPECT_EQ(info.bmHeight, kBackgroundRows);
  EXPECT_EQ(BackgroundRowColour(kBackgroundRows - 1), RGB(248, 248, 248));
  // The first and last rows differ, so taking rows from the wrong end of the bitmap would show.
  EXPECT_NE(BackgroundRowColour(0), BackgroundRowColour(kBackgroundRows - 1));

  struct Case {
    int height;
    int y;
    int row;
  };
  // Short windows show the last rows; a window taller than the bitmap stretches all of them.
  const Case cases[] = {{120, 0, 380}, {120, 60, 440}, {120, 119, 499}, {500, 0, 0}, {500, 250, 250},
                        {1000, 0, 0}, {1000, 999, 499}, {1000, 500, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.y);
    ASSERT_TRUE(MoveWindow(window_, 0, 0, 80, c.height, FALSE));
    Canvas canvas(Kind::TopDown32, 80, c.height);
    EXPECT_TRUE(PaintDialogBackground(window_, canvas.dc.get()));
    for (int x : {0, 40, 79}) EXPECT_EQ(canvas.At(x, c.y), BackgroundRowColour(c.row)) << x;
  }
}

TEST_F(UiPaint, LabelColoursMatchTheBackgroundBehindTheirMiddle) {
  // The window is moved off the origin so that a mix-up of screen and client coordinates shows:
  // for the first case a middle taken on the screen would be 40 rows too low, 350 instead of 310.
  ASSERT_TRUE(MoveWindow(window_, 30, 40, 200, 300, FALSE));
  Canvas background(Kind::TopDown32, 200, 300);
  ASSERT_TRUE(PaintDialogBackground(window_, background.dc.get()));
  struct Case {
    int top;
    int height;
    int row;
  };
  // row = 500 - 300 + middle; a control below the painted area takes the last row.
  const Case cases[] = {{100, 20, 310}, {0, 10, 205}, {250, 40, 470}, {290, 200, 499}};
  HBRUSH first = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    HWND control = CreateWindowEx(0, WC_STATIC, "x", WS_CHILD | WS_VISIBLE, 10, c.top, 50, c.height, window_,
                                  9, nullptr);
    ASSERT_NE(control, nullptr);
    Canvas canvas(Kind::TopDown32, 4, 4);
    // Starts with the opposite mode, so OPAQUE below is the call's doing.
    SetBkMode(canvas.dc.get(), TRANSPARENT);
    HBRUSH brush = BackgroundCtlColor(window_, canvas.dc.get(), control);
    const COLORREF expected = BackgroundRowColour(c.row);
    EXPECT_EQ(GetBkMode(canvas.dc.get()), OPAQUE);
    EXPECT_EQ(GetBkColor(canvas.dc.get()), expected);
    ASSERT_NE(brush, nullptr);
    // The text background and the brush are two separate results; painting with the brush shows
    // that it has the same colour.
    FillRect(canvas.dc.get(), RECT{0, 0, 4, 4}, brush);
    EXPECT_EQ(canvas.At(2, 2), expected);
    const int middle = c.top + c.height / 2;
    // Where the middle lies inside the window, the colour is also compared with the background
    // actually painted there, not just with the computed row.
    if (middle < 300) {
      EXPECT_EQ(background.At(30, middle), expected);
    }
    // The same colour gives the same cached brush.
    EXPECT_EQ(BackgroundCtlColor(window_, canvas.dc.get(), control), brush);
    if (first == nullptr) {
      first = brush;
    } else {
      // Each later case has another row and must not get the first case's brush.
      EXPECT_NE(brush, first);
    }
    DestroyWindow(control);
  }
}

TEST_F(UiPaint, ButtonsGetATransparentBackgroundAndTheHollowBrush) {
  Canvas canvas(Kind::TopDown32, 4, 4);
  SetBkMode(canvas.dc.get(), OPAQUE);
  // The hollow brush paints nothing, so what lies behind the button stays visible. It is a stock
  // object, which the caller need not delete.
  EXPECT_EQ(TransparentCtlColor(canvas.dc.get()), static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH)));
  EXPECT_EQ(GetBkMode(canvas.dc.get()), TRANSPARENT);
}

TEST_F(UiPaint, ScaleComboGetsThirteenPercentagesAtTheFront) {
  HWND combo = CreateWindowEx(0, WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0, 0, 80, 100,
                              window_, 3, nullptr);
  ASSERT_NE(combo, nullptr);
  // An entry that is there beforehand must end up last, at index 13: the percentages go in front
  // of it in rising order, 13 + 1 = 14 entries.
  SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("custom"));
  FillScaleCombo(combo);
  const char* const expected[] = {"25", "50", "75", "80", "85", "90", "95",
                                  "100", "125", "150", "200", "300", "400", "custom"};
  ASSERT_EQ(SendMessage(combo, CB_GETCOUNT, 0, 0), 14);
  for (int i = 0; i < 14; ++i) {
    char text[16] = {};
    SendMessage(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    EXPECT_STREQ(text, expected[i]) << i;
  }
}

}  // namespace
