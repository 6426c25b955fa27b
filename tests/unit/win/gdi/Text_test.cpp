// Text extents, DrawText's formats and text output, measured against pango used directly with
// the same pinned face (DejaVu Sans) as an independent oracle.
#include "win/gdi/Text.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/unit/win/gdi/DrawTestSupport.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Font.h"
#include "win/gdi/PenBrush.h"

namespace {

using namespace drawtest;

// The logical size of text in a face at an absolute pixel size, laid out by pango on one line.
SIZE PangoSize(const char* family, int pixels, const char* text, bool bold = false) {
  // The reference builds its own context on pango's default font map and calls nothing from the
  // code under test, so the two results stay independent.
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  cairo_font_options_t* options = cairo_font_options_create();
  // Hinted metrics round advances and heights to whole pixels, which is what allows the tests to
  // compare sizes exactly.
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  // The context takes a copy of the options, so they can be destroyed right after.
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family);
  // An absolute size is in device units and is not scaled by the resolution: 11 pixels are 11 *
  // PANGO_SCALE units.
  pango_font_description_set_absolute_size(d, pixels * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text, -1);
  PangoRectangle logical;
  // The ink rectangle is not asked for. The logical one includes spacing and the full line height,
  // so it does not depend on which glyphs are tall.
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  pango_font_description_free(d);
  g_object_unref(layout);
  g_object_unref(context);
  return SIZE{logical.width, logical.height};
}

// A white canvas with a font selected for as long as it lives. It takes ownership of the HFONT, so
// callers pass the result of Sans straight in.
struct Fonted : Canvas {
  explicit Fonted(HFONT f, int w = 200, int h = 60) : Canvas(Kind::TopDown32, w, h), font(f) {
    SelectObject(dc.get(), font.get());
  }
  // The font member is destroyed before the DC in the Canvas base, so a stock font takes its place
  // in the DC first.
  ~Fonted() { SelectObject(dc.get(), GetStockObject(DEFAULT_GUI_FONT)); }
  SIZE Extent(const char* text) {
    SIZE s;
    // The length passed is in bytes, not characters, so an accented letter in UTF-8 counts as two.
    EXPECT_TRUE(GetTextExtentPoint32(dc.get(), text, static_cast<int>(strlen(text)), &s));
    return s;
  }
  // The bounds of the pixels that are not white.
  RECT Ink() const {
    // The rectangle starts inside out, so the first inked pixel sets all four sides: a single one
    // at (5, 7) gives 5, 7, 6, 8. Right and bottom are exclusive. A blank canvas returns the
    // inverted start values.
    RECT r{width, height, 0, 0};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (At(x, y) != kWhite) r = RECT{std::min<LONG>(r.left, x), std::min<LONG>(r.top, y),
                                         std::max<LONG>(r.right, x + 1), std::max<LONG>(r.bottom, y + 1)};
    return r;
  }
  UniqueFont font;
};

HFONT Sans(int height, int weight = FW_NORMAL, const char* face = "MS Shell Dlg") {
  return CreateFont(height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 0, 0, face);
}

TEST(TextExtents, MatchPangoForThePlatformFacesAndSizes) {
  struct Case {
    const char* face;
    int height;
    int weight;
    const char* family;
    const char* text;
  } cases[] = {
      {"MS Shell Dlg", -11, FW_NORMAL, "DejaVu Sans", "Hello, world"},
      {"Tahoma", -16, FW_NORMAL, "DejaVu Sans", "Conexi\xC3\xB3n cerrada"},
      {"Arial", -13, FW_BOLD, "DejaVu Sans", "Bold text"},
      {"Courier New", -13, FW_NORMAL, "DejaVu Sans Mono", "0123456789"},
      {"Times New Roman", -20, FW_NORMAL, "DejaVu Serif", "Serif"},
  };
  for (const Case& c : cases) {
    Fonted f(Sans(c.height, c.weight, c.face));
    const SIZE ours = f.Extent(c.text);
    // The requested face resolves to a DejaVu family, and a negative height is the em size in
    // pixels, so -11 is compared with pango at 11.
    EXPECT_EQ(ours, PangoSize(c.family, -c.height, c.text, c.weight == FW_BOLD)) << c.face << " " << c.text;
    // The rectangle starts empty and away from the origin, to show that DT_CALCRECT keeps left and
    // top and moves only right and bottom.
    RECT calc{10, 5, 10, 5};
    EXPECT_EQ(DrawText(f.dc.get(), c.text, -1, &calc, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX), ours.cy);
    EXPECT_EQ(calc, (RECT{10, 5, 10 + ours.cx, 5 + ours.cy})) << c.face;
  }
  Fonted monospace(Sans(-13, FW_NORMAL, "Courier New"));
  // Four narrow and four wide letters can only be equally wide in a face with fixed advances.
  EXPECT_EQ(monospace.Extent("iiii").cx, monospace.Extent("WWWW").cx);
  Fonted regular(Sans(-13)), bold(Sans(-13, FW_BOLD));
  EXPECT_GT(bold.Extent("Sample").cx, regular.Extent("Sample").cx);
}

TEST(TextExtents, APositiveHeightIsTheCellHeight) {
  Fonted cell(Sans(20));
  TEXTMETRIC tm;
  ASSERT_TRUE(GetTextMetrics(cell.dc.get(), &tm));
  // The em size has to be derived from the wanted cell height, so rounding may put the real cell
  // one pixel off.
  EXPECT_NEAR(tm.tmHeight, 20, 1);
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  EXPECT_GT(tm.tmInternalLeading, 0);
  EXPECT_GT(tm.tmAveCharWidth, 0);
  EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth);
  Fonted em(Sans(-20));
  ASSERT_TRUE(GetTextMetrics(em.dc.get(), &tm));
  EXPECT_GT(tm.tmHeight, 20) << "a negative height is the em size, smaller than the cell";
  EXPECT_EQ(GetDeviceCaps(em.dc.get(), LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(em.dc.get(), LOGPIXELSY), 96);
}

TEST(DrawText, FlagsGiveTheExpectedRectangles) {
  Fonted f(Sans(-11));
  // The height of any one line in this face serves as the line height; the checks below count
  // lines in multiples of it.
  const SIZE line = PangoSize("DejaVu Sans", 11, "Ag");
  const SIZE file = PangoSize("DejaVu Sans", 11, "File"), amp = PangoSize("DejaVu Sans", 11, "&File");
  // Width matters only when wrapping, so it defaults to 0. The rectangle begins at the origin,
  // which makes right and bottom directly the measured width and height.
  auto calc = [&f](const char* text, UINT format, LONG width = 0) {
    RECT r{0, 0, width, 0};
    DrawText(f.dc.get(), text, -1, &r, format | DT_CALCRECT);
    return r;
  };
  // Prefixes: '&' marks an underline and takes no room; "&&" is one '&'; DT_NOPREFIX keeps them.
  EXPECT_EQ(calc("&File", DT_SINGLELINE).right, file.cx);
  EXPECT_EQ(calc("&&File", DT_SINGLELINE).right, amp.cx);
  EXPECT_EQ(calc("&File", DT_SINGLELINE | DT_NOPREFIX).right, amp.cx);
  // Lines: explicit breaks make lines; DT_SINGLELINE joins them.
  const RECT two = calc("first\nsecond", 0);
  EXPECT_EQ(two.bottom, 2 * line.cy);
  // The second line is the wider of the two, so the result is the widest line and not the first or
  // the sum.
  EXPECT_EQ(two.right, PangoSize("DejaVu Sans", 11, "second").cx);
  EXPECT_EQ(calc("first\nsecond", DT_SINGLELINE).bottom, line.cy);
  // DT_WORDBREAK wraps at the width and reports the widest line.
  const char* sentence = "the quick brown fox jumps over the lazy dog";
  const RECT wrapped = calc(sentence, DT_WORDBREAK, 60);
  // The exact break points depend on the font, so the test asks for at least four lines, a whole
  // number of them, and a width within the limit but more than half of it.
  EXPECT_GE(wrapped.bottom, 4 * line.cy);
  EXPECT_EQ(wrapped.bottom % line.cy, 0);
  EXPECT_LE(wrapped.right, 60);
  EXPECT_GT(wrapped.right, 30);
  EXPECT_EQ(calc(sentence, 0, 60).bottom, line.cy) << "no wrapping without DT_WORDBREAK";
}

TEST(DrawText, EllipsisCentringAndClippingShowInThePixels) {
  const char* text = "A long line that does not fit";
  {
    Fonted f(Sans(-11), 300, 40);
    RECT r{10, 10, 70, 30};
    // DT_NOCLIP lets ink run past the rectangle, so the drawn length itself can be measured.
    DrawText(f.dc.get(), text, -1, &r, DT_SINGLELINE | DT_NOCLIP);
    EXPECT_GT(f.Ink().right, 150) << "without an ellipsis the text runs on";
  }
  {
    Fonted f(Sans(-11), 300, 40);
    RECT r{10, 10, 70, 30};
    DrawText(f.dc.get(), text, -1, &r, DT_SINGLELINE | DT_NOCLIP | DT_END_ELLIPSIS);
    const RECT ink = f.Ink();
    // Clipping is still off here, so the ink can end by column 70 only because the text was
    // shortened.
    EXPECT_LE(ink.right, 70);
    EXPECT_GT(ink.right, 50) << "the ellipsis ends the shortened line";
  }
  {
    Fonted f(Sans(-11), 200, 60);
    RECT r{20, 10, 180, 50};  // centre (100, 30)
    ASSERT_GT(DrawText(f.dc.get(), "Centred", -1, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER), 0);
    const RECT ink = f.Ink();
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 100, 2.0);
    // The cell is centred, not the ink. This word has no descenders, so its ink sits off the
    // middle of the cell and the vertical tolerance is larger.
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 30, 3.0);
  }
  {
    Fonted f(Sans(-30), 120, 60);
    RECT r{10, 10, 40, 50};
    // Without DT_NOCLIP the rectangle itself limits the drawing. The text is far wider than its 30
    // pixels, so no ink may appear beyond column 39.
    DrawText(f.dc.get(), "Clipped away", -1, &r, DT_SINGLELINE);
    const RECT ink = f.Ink();
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right, 40);
  }
}

TEST(TextOut, ColoursAndBackgroundModes) {
  Fonted f(Sans(-16), 120, 40);
  SetTextColor(f.dc.get(), kRed);
  SetBkColor(f.dc.get(), kBlue);
  EXPECT_EQ(GetBkMode(f.dc.get()), OPAQUE);
  // A length of -1 means that the text ends at its terminating zero; the later call gives the
  // count 2 instead.
  ASSERT_TRUE(TextOut(f.dc.get(), 5, 5, "Ml", -1));
  const SIZE s = f.Extent("Ml");
  // The corner of the cell lies outside the glyph shapes, so it shows the background colour alone.
  EXPECT_EQ(f.At(5, 5), kBlue) << "an opaque background fills the text's cell";
  EXPECT_EQ(f.At(5 + s.cx - 1, 5 + s.cy - 1), kBlue);
  EXPECT_EQ(f.At(5 + s.cx + 1, 5), kWhite);
  bool red = false;
  // Which pixels a glyph covers depends on the face, so the whole cell is searched and one pixel
  // of the exact text colour is enough.
  for (int y = 5; y < 5 + s.cy; ++y)
    for (int x = 5; x < 5 + s.cx; ++x) red = red || f.At(x, y) == kRed;
  EXPECT_TRUE(red) << "the glyphs are in the text colour";

  EXPECT_EQ(SetBkMode(f.dc.get(), TRANSPARENT), OPAQUE);
  ASSERT_TRUE(TextOut(f.dc.get(), 60, 5, "Ml", 2));
  EXPECT_EQ(f.At(60, 5), kWhite) << "a transparent background stays";
  // ETO_OPAQUE fills the rectangle whatever the mode; no text is needed for that.
  RECT box{0, 30, 120, 40};
  // The mode is TRANSPARENT by now and the text is null with length 0, so the blue at (100, 35)
  // can only come from the flag and the background colour set earlier.
  ASSERT_TRUE(ExtTextOut(f.dc.get(), 0, 0, ETO_OPAQUE, &box, nullptr, 0, nullptr));
  EXPECT_EQ(f.At(100, 35), kBlue);
  // Invalid UTF-8 is drawn as replacement characters, not refused.
  EXPECT_TRUE(TextOut(f.dc.get(), 0, 0, "bad \xFF\xFE text", -1));
}

}  // namespace
