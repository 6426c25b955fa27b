// The rich-edit control: the window's text with a format (colour, weight) for each byte, the
// selection, replacement in the insertion format, and a length limit.
#include "win/ui/RichEdit.h"

#include <algorithm>

#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"

namespace win {
namespace {

using namespace detail;

struct Format {
  COLORREF colour = 0;
  bool bold = false;
};

struct RichState : ControlState {
  std::string text;
  std::vector<Format> formats;  // one per byte of text
  Format standard;              // SCF_DEFAULT / SCF_ALL
  Format insertion;             // what the next replacement gets
  std::size_t selStart = 0;
  std::size_t selEnd = 0;
  std::size_t limit = 32767;
  COLORREF background = 0xFFFFFF;
};

void Store(HWND hwnd, RichState& s) {
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.text.c_str()));
  InvalidateControl(hwnd);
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
  s.selStart = s.selEnd = s.selStart + insert.size();
  Store(hwnd, s);
}

LRESULT RichProc(HWND hwnd, RichState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT: {
      s->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      if (s->text.size() > s->limit) s->text.resize(s->limit);
      s->formats.assign(s->text.size(), s->standard);
      s->insertion = s->standard;
      s->selStart = s->selEnd = 0;
      Store(hwnd, *s);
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
      } else {
        s->standard = Apply(s->standard, *cf);
      }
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
    case EM_GETLINECOUNT:
      return 1 + std::count(s->text.begin(), s->text.end(), '\n');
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
      return TRUE;
    }
    case WM_PAINT:
      PaintBox(hwnd, s->text, true);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

std::vector<RichTextRun> GetRichEditRuns(HWND richEdit) {
  std::vector<RichTextRun> runs;
  if (detail::ClassOf(richEdit) != RICHEDIT_CLASS) return runs;
  const RichState* s = StateOf<RichState>(richEdit);
  if (s == nullptr) return runs;
  for (std::size_t i = 0; i < s->text.size(); ++i) {
    const Format& f = s->formats[i];
    if (runs.empty() || runs.back().colour != f.colour || runs.back().bold != f.bold) {
      runs.push_back(RichTextRun{"", f.colour, f.bold});
    }
    runs.back().text.push_back(s->text[i]);
  }
  return runs;
}

namespace detail {
void RegisterRichEditClass() { RegisterControlClass(RICHEDIT_CLASS, StateProc<RichState, RichProc>); }
}  // namespace detail

}  // namespace win
