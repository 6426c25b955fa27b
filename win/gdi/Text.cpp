// Text with pango: layouts are made from one pango context per thread (fixed font options, so
// measuring and drawing agree), laid out in pixels and drawn with cairo onto the DC's bitmap.
#include "win/gdi/Text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "win/gdi/CairoTarget.h"
#include "win/gdi/Fill.h"

namespace win {
namespace {

// Longer text is cut: no window shows a megabyte on one call.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// Gives back one reference, so a GPtr must be handed a reference it may own, as the pango
// constructors return.
struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

PangoContext* ThreadContext() {
  // Built on a thread's first call and released when that thread ends. Callers borrow the pointer
  // and must neither unref it nor pass it to another thread.
  thread_local GPtr<PangoContext> context = [] {
    GPtr<PangoContext> made(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(made.get(), options);
    // The context has taken its own copy of the options, so they can be freed here.
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(made.get(), kDefaultDpi);
    return made;
  }();
  return context.get();
}

struct DescFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using Description = std::unique_ptr<PangoFontDescription, DescFree>;

Description Describe(const Font& font, int pixels) {
  Description d(pango_font_description_new());
  pango_font_description_set_family(d.get(), font.Family().c_str());
  // An absolute size is in pango units per device pixel, not in points, so the context's
  // resolution does not change it.
  pango_font_description_set_absolute_size(d.get(), pixels * double(PANGO_SCALE));
  // FW_DONTCARE is 0, which the clamp below would turn into the very thin weight 100.
  const LONG weight = font.Logical().lfWeight == FW_DONTCARE ? FW_NORMAL : font.Logical().lfWeight;
  pango_font_description_set_weight(d.get(), static_cast<PangoWeight>(std::clamp<LONG>(weight, 100, 1000)));
  pango_font_description_set_style(d.get(), font.Logical().lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

// The description for the font: a positive height is the cell (ascent + descent), so the em size
// is scaled from the face's own proportions.
Description DescribeFont(const Font& font) {
  int pixels = font.PixelSize();
  if (font.Logical().lfHeight > 0) {
    // Measures the face at 100 pixels to learn how tall its cell is compared with its em size.
    Description probe = Describe(font, 100);
    PangoFontMetrics* m = pango_context_get_metrics(ThreadContext(), probe.get(), nullptr);
    const int cell = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
    pango_font_metrics_unref(m);
    // If the cell measures 125 pixels at an em of 100, a wanted cell of 20 gives an em of 16. The
    // metrics are in pango units, so PANGO_SCALE cancels out. A cell of 0 leaves the size
    // unscaled.
    if (cell > 0) pixels = std::max(1, static_cast<int>(std::lround(pixels * 100.0 * PANGO_SCALE / cell)));
  }
  return Describe(font, pixels);
}

// A null text becomes an empty string, and a count of 0 or more must not exceed the readable
// bytes. Invalid bytes, including zeros within count and a character cut by the limit, become
// replacement characters, so the result can be longer than the input.
std::string Valid(const char* text, int count) {
  if (text == nullptr) return {};
  std::size_t n = count < 0 ? strnlen(text, kMaxTextBytes) : static_cast<std::size_t>(count);
  n = std::min(n, kMaxTextBytes);
  gchar* valid = g_utf8_make_valid(text, static_cast<gssize>(n));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Measuring and drawing both get their layouts here, which is what makes their sizes match.
GPtr<PangoLayout> MakeLayout(const Font& font, const std::string& text) {
  GPtr<PangoLayout> layout(pango_layout_new(ThreadContext()));
  Description d = DescribeFont(font);
  pango_layout_set_font_description(layout.get(), d.get());
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  const LOGFONT& lf = font.Logical();
  if (lf.lfUnderline || lf.lfStrikeOut) {
    // New attributes cover the whole text unless given a range, so underline and strike-out need
    // no offsets.
    PangoAttrList* attrs = pango_attr_list_new();
    if (lf.lfUnderline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (lf.lfStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout.get(), attrs);
    // The layout holds its own reference to the list; this one drops ours.
    pango_attr_list_unref(attrs);
  }
  return layout;
}

// The logical box is made of advances and line heights, not of inked pixels, so spaces count
// towards the width.
PangoRectangle Logical(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return logical;
}

// The text without its '&' marks, and the byte offset of the one underlined character (or -1).
std::string StripPrefix(const std::string& text, int& underline) {
  std::string out;
  underline = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone '&' at the very end stays, since no character follows it. "A&&B &Cut" becomes "A&B
    // Cut" with the underline at byte 4.
    if (text[i] == '&' && i + 1 < text.size()) {
      ++i;
      // The first marked character gets the underline; later marks are removed without effect.
      if (text[i] != '&' && underline < 0) underline = static_cast<int>(out.size());
    }
    out.push_back(text[i]);
  }
  return out;
}

void Underline(PangoLayout* layout, const std::string& text, int offset) {
  if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return;
  const char* start = text.c_str() + offset;
  // Attribute ranges are in bytes with the end left out, so the range must reach the next
  // character's start; an accented letter may take two bytes.
  const char* next = g_utf8_next_char(start);
  PangoAttrList* attrs = pango_layout_get_attributes(layout);
  // The list is copied and extended, because a new one alone would drop the font's own underline
  // or strike-out set by MakeLayout.
  attrs = attrs ? pango_attr_list_copy(attrs) : pango_attr_list_new();
  PangoAttribute* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
  a->start_index = static_cast<guint>(offset);
  a->end_index = static_cast<guint>(next - text.c_str());
  pango_attr_list_insert(attrs, a);
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
}

void FillBox(cairo_t* cr, double x, double y, double w, double h, COLORREF colour) {
  SetSource(cr, colour);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// Draws the layout's top left at (x, y), with the background filled when asked.
void Show(const DcSnapshot& dc, cairo_t* cr, PangoLayout* layout, double x, double y, bool opaque) {
  const PangoRectangle logical = Logical(layout);
  if (opaque) FillBox(cr, x + logical.x, y + logical.y, logical.width, logical.height, dc.bkColour);
  SetSource(cr, dc.textColour);
  // This has to follow the background fill, as cairo_fill clears the current point along with the
  // path.
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
}

}  // namespace

// Fontconfig keeps the patterns of its font caches until FcFini, which a process that uses pango
// on several threads cannot call safely at exit; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

BOOL TextOut(HDC hdc, int x, int y, const char* text, int count) {
  return ExtTextOut(hdc, x, y, 0, nullptr, text, count < 0 ? static_cast<UINT>(text ? strnlen(text, kMaxTextBytes) : 0)
                                                           : static_cast<UINT>(count), nullptr);
}

BOOL ExtTextOut(HDC hdc, int x, int y, UINT options, const RECT* rect, const char* text, UINT count, const int*) {
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  if (!dc.target) return TRUE;
  // Done before the test for empty text, so a call without text can be used just to paint the
  // rectangle.
  if ((options & ETO_OPAQUE) != 0 && rect != nullptr) FillSolidRect(hdc, *rect, dc.bkColour);
  if (text == nullptr || count == 0) return TRUE;
  // The limit is applied before the cast: a huge count turned negative would make Valid search for
  // a terminating zero instead.
  const std::string valid = Valid(text, static_cast<int>(std::min<UINT>(count, kMaxTextBytes)));
  GPtr<PangoLayout> layout = MakeLayout(*dc.font, valid);
  // Line breaks in the text then do not start a new line, so the output stays on one line.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  CairoTarget target(dc.target);
  if (!target.Valid()) return FALSE;
  cairo_t* cr = target.Context();
  // The clip is set before Show, so it also cuts the background painted behind the text.
  if ((options & ETO_CLIPPED) != 0 && rect != nullptr) {
    cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
    cairo_clip(cr);
  }
  Show(dc, cr, layout.get(), x, y, dc.bkMode == OPAQUE);
  return TRUE;
}

// Works for a context without a bitmap, as only the font is needed. The layout is set up as in
// ExtTextOut, so the size is the one that would be drawn.
BOOL GetTextExtentPoint32(HDC hdc, const char* text, int count, SIZE* size) {
  if (size == nullptr || count < 0) return FALSE;
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  GPtr<PangoLayout> layout = MakeLayout(*dc.font, Valid(text, count));
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  const PangoRectangle logical = Logical(layout.get());
  *size = SIZE{logical.width, logical.height};
  return TRUE;
}

// Offsets count in the caller's bytes: Valid keeps valid UTF-8 as it is.
int TextIndexFromX(HDC hdc, const char* text, int count, int x) {
  DcSnapshot dc;
  if (count < 0 || !Snapshot(hdc, dc)) return 0;
  const std::string valid = Valid(text, count);
  GPtr<PangoLayout> layout = MakeLayout(*dc.font, valid);
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  int index = 0, trailing = 0;
  // The y of 0 lies in the only line, and an x beyond either end gives the nearest end of the
  // text.
  pango_layout_xy_to_index(layout.get(), x * PANGO_SCALE, 0, &index, &trailing);
  if (index < 0) return 0;
  // trailing counts the characters past index when x is in the right half of one
  const char* p = valid.c_str() + std::min<std::size_t>(static_cast<std::size_t>(index), valid.size());
  // In "abc", an x in the right half of b gives index 1 and trailing 1, so the result is 2.
  // Stepping by whole characters keeps the offset on a boundary.
  for (; trailing > 0 && *p != '\0'; --trailing) p = g_utf8_next_char(p);
  return static_cast<int>(p - valid.c_str());
}

int TextXFromIndex(HDC hdc, const char* text, int count, int index) {
  DcSnapshot dc;
  if (count < 0 || !Snapshot(hdc, dc)) return 0;
  const std::string valid = Valid(text, count);
  GPtr<PangoLayout> layout = MakeLayout(*dc.font, valid);
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  PangoRectangle pos;
  // Offsets outside the text are pulled to its ends; one equal to the length gives the position
  // after the last character.
  pango_layout_index_to_pos(layout.get(), std::clamp(index, 0, static_cast<int>(valid.size())), &pos);
  return PANGO_PIXELS(pos.x);
}

BOOL GetTextMetrics(HDC hdc, TEXTMETRIC* metrics) {
  if (metrics == nullptr) return FALSE;
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return FALSE;
  Description d = DescribeFont(*dc.font);
  PangoFontMetrics* m = pango_context_get_metrics(ThreadContext(), d.get(), nullptr);
  // Ascent and descent are rounded up separately and the height is their sum: 14.2 and 3.3 give 15
  // + 4 = 19.
  const int ascent = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(m));
  const int descent = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(m));
  const int average = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
  pango_font_metrics_unref(m);
  GPtr<PangoLayout> wide = MakeLayout(*dc.font, "W");
  // The em size is read back from the description, because DescribeFont may have scaled it down
  // from the font's height.
  const int em = pango_font_description_get_size(d.get()) / PANGO_SCALE;
  *metrics = TEXTMETRIC{};
  metrics->tmAscent = ascent;
  metrics->tmDescent = descent;
  metrics->tmHeight = ascent + descent;
  metrics->tmInternalLeading = std::max(0, ascent + descent - em);
  metrics->tmAveCharWidth = average;
  // The width of a "W" serves as the largest width, but never less than the average.
  metrics->tmMaxCharWidth = std::max(average, Logical(wide.get()).width);
  metrics->tmWeight = dc.font->Logical().lfWeight == FW_DONTCARE ? FW_NORMAL : dc.font->Logical().lfWeight;
  return TRUE;
}

int DrawText(HDC hdc, const char* text, int count, RECT* rect, UINT format) {
  if (rect == nullptr) return 0;
  DcSnapshot dc;
  if (!Snapshot(hdc, dc)) return 0;
  int underline = -1;
  std::string shown = Valid(text, count);
  if ((format & DT_NOPREFIX) == 0) shown = StripPrefix(shown, underline);
  // Line breaks are flattened for a single line: "a\r\nb" becomes "a b".
  if ((format & DT_SINGLELINE) != 0) {
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    std::replace(shown.begin(), shown.end(), '\n', ' ');
  }
  GPtr<PangoLayout> layout = MakeLayout(*dc.font, shown);
  PangoLayout* l = layout.get();
  if (underline >= 0) Underline(l, shown, underline);
  // A reversed rectangle counts as empty instead of giving a negative size.
  const int width = std::max<LONG>(0, rect->right - rect->left);
  const int height = std::max<LONG>(0, rect->bottom - rect->top);
  // Pango aligns lines within a set width; without one the block is placed by hand below.
  const bool wrap = (format & DT_WORDBREAK) != 0 && (format & DT_SINGLELINE) == 0;
  const bool ellipsis = (format & DT_END_ELLIPSIS) != 0;
  // While measuring, an ellipsis alone sets no width, so DT_CALCRECT reports the full text and not
  // the shortened one.
  const bool setWidth = wrap || (ellipsis && (format & DT_CALCRECT) == 0);
  pango_layout_set_alignment(l, (format & DT_CENTER) ? PANGO_ALIGN_CENTER
                                : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                      : PANGO_ALIGN_LEFT);
  if (setWidth) pango_layout_set_width(l, width * PANGO_SCALE);
  if (wrap) pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  if (ellipsis && setWidth) {
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    // Unwrapped text ends each line with its own ellipsis; wrapped text in the last line that fits.
    pango_layout_set_height(l, wrap ? height * PANGO_SCALE : -1);
  }
  const PangoRectangle logical = Logical(l);
  // Measuring ends before the target is looked at, so it works without a bitmap. Left and top stay
  // as they were.
  if ((format & DT_CALCRECT) != 0) {
    rect->right = rect->left + logical.width;
    rect->bottom = rect->top + logical.height;
    return logical.height;
  }
  if (!dc.target) return logical.height;
  double x = rect->left, y = rect->top;
  // With a width set, pango has already aligned the lines, and moving them again would shift them
  // twice. Otherwise text 40 wide in a rectangle of 100 is centred by moving it 30; text wider
  // than the rectangle sticks out on both sides.
  if (!setWidth) {
    if (format & DT_CENTER) x += (width - logical.width) / 2;
    else if (format & DT_RIGHT) x += width - logical.width;
    x -= logical.x;
  }
  // Vertical placement applies to single lines alone: text 16 high in a rectangle of 30 moves down
  // 7 for DT_VCENTER.
  if ((format & DT_SINGLELINE) != 0) {
    if (format & DT_VCENTER) y += (height - logical.height) / 2;
    else if (format & DT_BOTTOM) y += height - logical.height;
  }
  CairoTarget target(dc.target);
  if (!target.Valid()) return 0;
  cairo_t* cr = target.Context();
  // The clip also cuts the text background, and an empty rectangle hides everything unless
  // DT_NOCLIP is given.
  if ((format & DT_NOCLIP) == 0) {
    cairo_rectangle(cr, rect->left, rect->top, width, height);
    cairo_clip(cr);
  }
  Show(dc, cr, l, x, y, dc.bkMode == OPAQUE);
  return logical.height;
}

}  // namespace win
