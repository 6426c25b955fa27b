// The rich-edit control: the window's text with a format (colour, weight) for each byte, the
// selection, replacement in the insertion format, and a length limit. It shows its text as a log:
// wrapped at its width, each run in its format, scrolled by its bar, the wheel and the page keys,
// and following the newest row while the view is at the bottom.
#include "win/ui/RichEdit.h"

#include <algorithm>

#include "win/display/Keys.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Font.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/ListScroll.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBars.h"

namespace win {
namespace {
// Its own names: the controls are built together in one unit.
namespace rich {

using namespace detail;

struct Format {
  COLORREF colour = 0;
  bool bold = false;
  bool operator==(const Format&) const = default;
};

// One shown row: a byte range of the text without the line's break.
struct Row {
  std::size_t start, end;
};

struct RichState : ControlState {
  ~RichState() override {
    if (bold != nullptr) DeleteObject(bold);
  }
  std::string text;
  std::vector<Format> formats;  // one per byte of text
  Format standard;              // SCF_DEFAULT / SCF_ALL
  Format insertion;             // what the next replacement gets
  std::size_t selStart = 0;
  std::size_t selEnd = 0;
  std::size_t limit = 32767;
  COLORREF background = 0xFFFFFF;
  std::vector<Row> rows;  // the text wrapped to width
  int width = -1;
  ListScroll scroll;      // its top is the first row shown
  bool follow = true;     // the view shows the last row and keeps it in view as text comes
  HFONT bold = nullptr;   // the font's bold face, made when first needed (owned)
};

constexpr std::size_t kAll = 0;

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

// The room for text across, and the rows that fit whole down.
int TextWidth(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, static_cast<int>(client.right - client.left) - 2 * kBoxInset - 2);
}
int Page(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, static_cast<int>(client.bottom - client.top - 2 * kBoxInset) / kRowHeight);
}

HFONT NormalFont(const RichState& s) {
  return s.font != nullptr ? s.font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}
HFONT BoldFont(RichState& s) {
  if (s.bold == nullptr) {
    LOGFONT logical;
    GetObject(NormalFont(s), logical);
    logical.lfWeight = FW_BOLD;
    s.bold = CreateFontIndirect(logical);
  }
  return s.bold;
}

// Calls piece(start, end, format) for each stretch of [start, end) in one format.
template <typename Piece>
void ForEachPiece(const RichState& s, std::size_t start, std::size_t end, Piece piece) {
  for (std::size_t a = start; a < end;) {
    std::size_t b = a + 1;
    while (b < end && s.formats[b] == s.formats[a]) ++b;
    piece(a, b, s.formats[a]);
    a = b;
  }
}

// The width [start, end) takes on one row, each piece in its own font.
int WidthOf(HDC hdc, RichState& s, std::size_t start, std::size_t end) {
  int width = 0;
  ForEachPiece(s, start, end, [&](std::size_t a, std::size_t b, const Format& f) {
    SelectObject(hdc, f.bold ? BoldFont(s) : NormalFont(s));
    SIZE size{0, 0};
    GetTextExtentPoint32(hdc, s.text.c_str() + a, static_cast<int>(b - a), &size);
    width += size.cx;
  });
  return width;
}

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Rows of one line [start, end): broken after the last space that fits, or inside a word that is
// wider than the row alone; at least one character a row.
void WrapLine(HDC hdc, RichState& s, std::size_t start, std::size_t end, int width) {
  const std::string& text = s.text;
  if (start == end) {
    s.rows.push_back(Row{start, end});
    return;
  }
  while (start < end) {
    // The longest prefix that fits, on character boundaries: [start, fit) fits, [start, over) not.
    // Found by doubling first, so a long line is measured in pieces of about a row.
    std::size_t fit = start, over = start;
    for (std::size_t step = 64;; step *= 2) {
      over = std::min(end, start + step);
      while (over < end && Continuation(text[over])) ++over;
      if (WidthOf(hdc, s, start, over) > width) break;
      fit = over;
      if (over == end) {
        s.rows.push_back(Row{start, end});
        return;
      }
    }
    while (over - fit > 1) {
      std::size_t mid = fit + (over - fit) / 2;
      while (mid > fit && Continuation(text[mid])) --mid;
      if (mid == fit) {
        mid = fit + 1;
        while (mid < over && Continuation(text[mid])) ++mid;
        if (mid == over) break;
      }
      (WidthOf(hdc, s, start, mid) <= width ? fit : over) = mid;
    }
    std::size_t cut = fit;
    if (cut == start) {  // not even one character fits: it gets the row alone
      cut = start + 1;
      while (cut < end && Continuation(text[cut])) ++cut;
    } else if (text[cut] != ' ') {
      const std::size_t space = text.rfind(' ', cut - 1);
      if (space != std::string::npos && space > start) cut = space + 1;
    }
    while (cut < end && text[cut] == ' ') ++cut;  // spaces at a break stay on the row they end
    s.rows.push_back(Row{start, cut});
    start = cut;
  }
}

// Wraps again from the line that holds from (kAll: everything); the rows before it stay.
void Wrap(RichState& s, std::size_t from, int width) {
  const std::size_t lineStart = from == kAll ? 0 : s.text.rfind('\n', from - 1) + 1;
  s.rows.erase(std::find_if(s.rows.begin(), s.rows.end(), [&](const Row& r) { return r.start >= lineStart; }),
               s.rows.end());
  const HDC hdc = CreateCompatibleDC(nullptr);
  if (hdc == nullptr) return;
  for (std::size_t at = lineStart;;) {
    const std::size_t lf = s.text.find('\n', at);
    std::size_t end = lf == std::string::npos ? s.text.size() : lf;
    if (end > at && s.text[end - 1] == '\r') --end;
    WrapLine(hdc, s, at, end, width);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  DeleteDC(hdc);
}

// After a change of the text from from (npos: none), of the size or of the first row shown: the
// rows, the first row (the last page while following) and the bar. The bar coming or going
// changes the width, so that wraps everything again.
void Lay(HWND hwnd, RichState& s, std::size_t from, bool repaint = true) {
  const bool bar = (StyleOf(hwnd) & WS_VSCROLL) != 0;
  for (int pass = 0; pass < 3; ++pass) {
    const int width = TextWidth(hwnd);
    if (width != s.width) {
      s.width = width;
      from = kAll;
    }
    if (from != std::string::npos) Wrap(s, from, width);
    from = std::string::npos;
    const int count = static_cast<int>(s.rows.size()), page = Page(hwnd);
    if (s.follow) s.scroll.top = std::max(0, count - page);
    s.scroll.Update(hwnd, count, page, bar);
    if (TextWidth(hwnd) == s.width) break;
  }
  if (repaint) InvalidateControl(hwnd);
}

// After the first row shown was moved: following again once the last page is in view.
void Scrolled(HWND hwnd, RichState& s) {
  const int count = static_cast<int>(s.rows.size());
  s.scroll.top = std::clamp(s.scroll.top, 0, std::max(0, count - Page(hwnd)));
  s.follow = s.scroll.top >= count - Page(hwnd);
  Lay(hwnd, s, std::string::npos);
}

// The row that shows the byte at.
int RowOf(const RichState& s, std::size_t at) {
  const auto after = std::upper_bound(s.rows.begin(), s.rows.end(), at,
                                      [](std::size_t a, const Row& r) { return a < r.start; });
  return std::max(0, static_cast<int>(after - s.rows.begin()) - 1);
}

void PaintRich(HWND hwnd, RichState& s) {
  PAINTSTRUCT ps;
  const HDC hdc = BeginPaint(hwnd, &ps);
  if (hdc != nullptr) {
    if (TextWidth(hwnd) != s.width) Lay(hwnd, s, kAll, false);
    RECT client;
    GetClientRect(hwnd, &client);
    const bool enabled = IsWindowEnabled(hwnd) != FALSE;
    const HBRUSH ground = CreateSolidBrush(s.background);
    FillRect(hdc, client, enabled && ground != nullptr ? ground : GetSysColorBrush(COLOR_BTNFACE));
    if (ground != nullptr) DeleteObject(ground);
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    SetBkMode(hdc, TRANSPARENT);
    const RECT inner{client.left + kBoxInset, client.top + kBoxInset, client.right - kBoxInset,
                     client.bottom - kBoxInset};
    LONG top = inner.top;
    for (std::size_t i = static_cast<std::size_t>(s.scroll.top); i < s.rows.size() && top < inner.bottom;
         ++i, top += kRowHeight) {
      const RECT row{inner.left, top, inner.right, std::min<LONG>(top + kRowHeight, inner.bottom)};
      int x = inner.left + 1;
      ForEachPiece(s, s.rows[i].start, s.rows[i].end, [&](std::size_t a, std::size_t b, const Format& f) {
        SelectObject(hdc, f.bold ? BoldFont(s) : NormalFont(s));
        SetTextColor(hdc, enabled ? f.colour : GetSysColor(COLOR_GRAYTEXT));
        const char* piece = s.text.c_str() + a;
        const auto count = static_cast<int>(b - a);
        ExtTextOut(hdc, x, top, ETO_CLIPPED, &row, piece, static_cast<UINT>(count), nullptr);
        SIZE size{0, 0};
        GetTextExtentPoint32(hdc, piece, count, &size);
        x += size.cx;
      });
    }
  }
  EndPaint(hwnd, &ps);
}

// The scroll-bar request of a key: line and page keys, Ctrl+Home and Ctrl+End; -1 for another.
int KeyScroll(WPARAM key) {
  BYTE keys[256];
  GetKeyboardState(keys);
  const bool control = (keys[VK_CONTROL] & 0x80) != 0;
  switch (key) {
    case VK_UP: return SB_LINEUP;
    case VK_DOWN: return SB_LINEDOWN;
    case VK_PRIOR: return SB_PAGEUP;
    case VK_NEXT: return SB_PAGEDOWN;
    case VK_HOME: return control ? SB_TOP : -1;
    case VK_END: return control ? SB_BOTTOM : -1;
    default: return -1;
  }
}

void Store(HWND hwnd, RichState& s, std::size_t from) {
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.text.c_str()));
  Lay(hwnd, s, from);
}

Format Apply(Format f, const CHARFORMAT& cf) {
  if ((cf.dwMask & CFM_COLOR) != 0) f.colour = (cf.dwEffects & CFE_AUTOCOLOR) != 0 ? 0 : cf.crTextColor;
  if ((cf.dwMask & CFM_BOLD) != 0) f.bold = (cf.dwEffects & CFE_BOLD) != 0;
  return f;
}

void Replace(HWND hwnd, RichState& s, std::string insert) {
  s.selStart = std::min(s.selStart, s.text.size());
  s.selEnd = std::clamp(s.selEnd, s.selStart, s.text.size());
  const std::size_t kept = s.text.size() - (s.selEnd - s.selStart);
  if (kept + insert.size() > s.limit) insert.resize(s.limit > kept ? s.limit - kept : 0);
  const auto at = static_cast<std::ptrdiff_t>(s.selStart);
  s.text.replace(s.selStart, s.selEnd - s.selStart, insert);
  s.formats.erase(s.formats.begin() + at, s.formats.begin() + static_cast<std::ptrdiff_t>(s.selEnd));
  s.formats.insert(s.formats.begin() + at, insert.size(), s.insertion);
  const std::size_t from = s.selStart;
  s.selStart = s.selEnd = s.selStart + insert.size();
  Store(hwnd, s, from);
}

LRESULT RichProc(HWND hwnd, RichState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT: {
      s->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      if (s->text.size() > s->limit) s->text.resize(s->limit);
      s->formats.assign(s->text.size(), s->standard);
      s->insertion = s->standard;
      s->selStart = s->selEnd = 0;
      Store(hwnd, *s, kAll);
      return TRUE;
    }
    case EM_SETSEL:
    case EM_EXSETSEL: {
      LONG_PTR start = static_cast<int>(wParam);
      LONG_PTR end = static_cast<int>(lParam);
      if (message == EM_EXSETSEL) {
        const auto* range = reinterpret_cast<const CHARRANGE*>(lParam);
        if (range == nullptr) return 0;
        start = range->cpMin;
        end = range->cpMax;
      }
      const std::size_t size = s->text.size();
      if (start < 0) {
        s->selStart = s->selEnd;
      } else {
        s->selStart = std::min(static_cast<std::size_t>(start), size);
        s->selEnd = end < 0 ? size : std::min(static_cast<std::size_t>(end), size);
        if (s->selStart > s->selEnd) std::swap(s->selStart, s->selEnd);
      }
      // The insertion point takes the format of the text before it.
      s->insertion = s->selStart > 0 ? s->formats[s->selStart - 1] : s->standard;
      return static_cast<LRESULT>(s->selEnd);
    }
    case EM_GETSEL:
    case EM_EXGETSEL:
      if (message == EM_EXGETSEL) {
        if (auto* range = reinterpret_cast<CHARRANGE*>(lParam)) {
          range->cpMin = static_cast<LONG>(s->selStart);
          range->cpMax = static_cast<LONG>(s->selEnd);
        }
        return 0;
      }
      if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(s->selStart);
      if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(s->selEnd);
      return MAKELPARAM(static_cast<int>(s->selStart), static_cast<int>(s->selEnd));
    case EM_REPLACESEL:
      Replace(hwnd, *s, lParam != 0 ? reinterpret_cast<const char*>(lParam) : "");
      return 0;
    case WM_CHAR:
    case kAutoType: {
      if ((GetWindowLongPtr(hwnd, GWL_STYLE) & ES_READONLY) != 0) return 0;
      std::string typed = message == WM_CHAR ? std::string(1, static_cast<char>(wParam))
                                             : std::string(reinterpret_cast<const char*>(lParam));
      for (char c : typed) {
        if (c == '\b') {
          if (s->selStart == s->selEnd && s->selStart > 0) --s->selStart;
          Replace(hwnd, *s, "");
        } else if (c == '\r' || c == '\n') {
          Replace(hwnd, *s, "\r\n");
        } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
          Replace(hwnd, *s, std::string(1, c));
        }
      }
      NotifyCommand(hwnd, EN_CHANGE);
      return TRUE;
    }
    case EM_SETCHARFORMAT: {
      const auto* cf = reinterpret_cast<const CHARFORMAT*>(lParam);
      if (cf == nullptr) return FALSE;
      if ((wParam & SCF_ALL) != 0) {
        for (Format& f : s->formats) f = Apply(f, *cf);
        s->standard = Apply(s->standard, *cf);
        s->insertion = Apply(s->insertion, *cf);
      } else if ((wParam & SCF_SELECTION) != 0) {
        for (std::size_t i = s->selStart; i < s->selEnd && i < s->formats.size(); ++i) s->formats[i] = Apply(s->formats[i], *cf);
        s->insertion = Apply(s->insertion, *cf);
        if (s->selStart < s->selEnd) Lay(hwnd, *s, s->selStart);  // a weight changes the widths
      } else {
        s->standard = Apply(s->standard, *cf);
      }
      if ((wParam & SCF_ALL) != 0) Lay(hwnd, *s, kAll);
      InvalidateControl(hwnd);
      return TRUE;
    }
    case EM_GETCHARFORMAT: {
      auto* cf = reinterpret_cast<CHARFORMAT*>(lParam);
      if (cf == nullptr) return 0;
      const Format f = wParam == SCF_DEFAULT ? s->standard : s->insertion;
      cf->dwMask = CFM_COLOR | CFM_BOLD;
      cf->dwEffects = f.bold ? CFE_BOLD : 0;
      cf->crTextColor = f.colour;
      return static_cast<LRESULT>(cf->dwMask);
    }
    case EM_EXLIMITTEXT:
    case EM_LIMITTEXT:
      s->limit = lParam == 0 && message == EM_EXLIMITTEXT ? 32767
                 : message == EM_EXLIMITTEXT              ? static_cast<std::size_t>(lParam)
                 : wParam == 0                            ? 32767
                                                          : static_cast<std::size_t>(wParam);
      return 0;
    case EM_SETREADONLY: {
      const auto style = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE));
      SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam != 0 ? style | ES_READONLY : style & ~ES_READONLY));
      return TRUE;
    }
    case EM_SETBKGNDCOLOR: {
      const COLORREF old = s->background;
      s->background = static_cast<COLORREF>(lParam);
      return static_cast<LRESULT>(old);
    }
    case EM_GETLINECOUNT:  // the rows shown, wrapped
      return std::max<LRESULT>(1, static_cast<LRESULT>(s->rows.size()));
    case EM_LINEINDEX: {  // where a row starts; -1: the caret's row
      const int row = static_cast<int>(wParam) < 0 ? RowOf(*s, s->selEnd) : static_cast<int>(wParam);
      if (row >= static_cast<int>(s->rows.size())) return -1;
      return static_cast<LRESULT>(s->rows[static_cast<std::size_t>(row)].start);
    }
    case EM_GETFIRSTVISIBLELINE:
      return s->scroll.top;
    case EM_LINESCROLL:
      s->scroll.top = static_cast<int>(std::clamp<long long>(s->scroll.top + static_cast<long long>(lParam), 0, 0x7FFFFFFF));
      Scrolled(hwnd, *s);
      return TRUE;
    case EM_SCROLLCARET:
      s->scroll.Reveal(RowOf(*s, s->selEnd), Page(hwnd));
      Scrolled(hwnd, *s);
      return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      s->scroll.Scroll(message, wParam, Page(hwnd));
      Scrolled(hwnd, *s);
      return 0;
    case WM_KEYDOWN: {
      const int code = KeyScroll(wParam);
      if (code < 0) return DefWindowProc(hwnd, message, wParam, lParam);
      s->scroll.Scroll(WM_VSCROLL, static_cast<WPARAM>(code), Page(hwnd));
      Scrolled(hwnd, *s);
      return 0;
    }
    case WM_CREATE:
      Lay(hwnd, *s, kAll);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_SIZE:
      Lay(hwnd, *s, std::string::npos);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wParam);
      if (s->bold != nullptr) DeleteObject(s->bold);
      s->bold = nullptr;
      Lay(hwnd, *s, kAll, lParam != 0);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_GETDLGCODE:
    {
      const auto* msg = reinterpret_cast<const MSG*>(lParam);
      const bool isReturn = msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) &&
                            (msg->wParam == 0x0D);
      return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS |
             ((GetWindowLongPtr(hwnd, GWL_STYLE) & ES_WANTRETURN) != 0 && isReturn ? DLGC_WANTALLKEYS : 0);
    }
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "richedit";
      out["runs"] = nlohmann::json::array();
      for (const RichTextRun& run : GetRichEditRuns(hwnd)) {
        out["runs"].push_back({{"text", run.text}, {"colour", run.colour}, {"bold", run.bold}});
      }
      out["top"] = s->scroll.top;
      out["rows"] = s->rows.size();
      return TRUE;
    }
    case WM_PAINT:
      PaintRich(hwnd, *s);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace rich
}  // namespace

std::vector<RichTextRun> GetRichEditRuns(HWND richEdit) {
  std::vector<RichTextRun> runs;
  if (detail::ClassOf(richEdit) != RICHEDIT_CLASS) return runs;
  const rich::RichState* s = detail::StateOf<rich::RichState>(richEdit);
  if (s == nullptr) return runs;
  for (std::size_t i = 0; i < s->text.size(); ++i) {
    const rich::Format& f = s->formats[i];
    if (runs.empty() || runs.back().colour != f.colour || runs.back().bold != f.bold) {
      runs.push_back(RichTextRun{"", f.colour, f.bold});
    }
    runs.back().text.push_back(s->text[i]);
  }
  return runs;
}

namespace detail {
void RegisterRichEditClass() { RegisterControlClass(RICHEDIT_CLASS, StateProc<rich::RichState, rich::RichProc>); }
}  // namespace detail

}  // namespace win
