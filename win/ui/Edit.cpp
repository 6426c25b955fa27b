// Edit controls: single and multi-line, read-only, password, digits only, a length limit, the
// selection and its replacement. The text is the window's text; user edits notify EN_CHANGE.
#include <algorithm>

#include "win/core/Utf8Cut.h"
#include "win/display/Keys.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"

namespace win {
namespace {

using namespace detail;

struct EditState : ControlState {
  std::size_t selStart = 0;  // bytes
  std::size_t selEnd = 0;
  std::size_t limit = kEditDefaultLimit;
};

// The limit counts characters, as the platform's does, never bytes of one.
std::size_t Chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); at += Utf8CharSize(text, at)) ++chars;
  return chars;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

void StoreText(HWND hwnd, const std::string& text) {
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateControl(hwnd);
}

// Replaces the selection with what fits under the limit; false when nothing of it fitted.
bool Replace(HWND hwnd, EditState& s, std::string insert, bool notify) {
  std::string text = TextOf(hwnd);
  s.selStart = std::min(s.selStart, text.size());
  s.selEnd = std::clamp(s.selEnd, s.selStart, text.size());
  if ((StyleOf(hwnd) & ES_MULTILINE) == 0) std::erase_if(insert, [](char c) { return c == '\r' || c == '\n'; });
  const std::size_t kept = Chars(text) - Chars(std::string_view(text).substr(s.selStart, s.selEnd - s.selStart));
  bool cut = false;
  if (kept + Chars(insert) > s.limit) {
    insert = std::string(Utf8PrefixChars(insert, s.limit > kept ? s.limit - kept : 0));
    cut = true;
  }
  text.replace(s.selStart, s.selEnd - s.selStart, insert);
  s.selStart = s.selEnd = s.selStart + insert.size();
  StoreText(hwnd, text);
  if (notify) {
    if (cut) NotifyCommand(hwnd, EN_MAXTEXT);
    NotifyCommand(hwnd, EN_UPDATE);
    NotifyCommand(hwnd, EN_CHANGE);
  }
  return !cut || !insert.empty();
}

// A character the user typed, as WM_CHAR gives it.
void Type(HWND hwnd, EditState& s, char c) {
  const DWORD style = StyleOf(hwnd);
  if ((style & ES_READONLY) != 0) return;
  if (c == '\b') {
    if (s.selStart == s.selEnd && s.selStart > 0) --s.selStart;
    Replace(hwnd, s, "", true);
    return;
  }
  if (c == '\r') {
    if ((style & ES_MULTILINE) != 0) Replace(hwnd, s, "\r\n", true);
    return;
  }
  if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return;
  if ((style & ES_NUMBER) != 0 && (c < '0' || c > '9')) return;
  Replace(hwnd, s, std::string(1, c), true);
}

LRESULT EditProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      CreateState<EditState>(hwnd);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      FreeState(hwnd);
      return 0;
    case WM_SETTEXT: {
      EditState* s = StateOf<EditState>(hwnd);
      std::string text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      text = std::string(Utf8PrefixChars(text, s->limit));
      StoreText(hwnd, text);
      s->selStart = s->selEnd = 0;
      NotifyCommand(hwnd, EN_CHANGE);
      return TRUE;
    }
    case WM_CHAR:
      Type(hwnd, *StateOf<EditState>(hwnd), static_cast<char>(wParam));
      return 0;
    case WM_SETFONT:
      StateOf<EditState>(hwnd)->font = reinterpret_cast<HFONT>(wParam);
      if (lParam != 0) InvalidateControl(hwnd);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(StateOf<EditState>(hwnd)->font);
    case kAutoType: {
      EditState* s = StateOf<EditState>(hwnd);
      for (const char* p = reinterpret_cast<const char*>(lParam); p != nullptr && *p != '\0'; ++p) {
        Type(hwnd, *s, *p == '\n' ? '\r' : *p);
      }
      return TRUE;
    }
    case WM_KEYDOWN:
      if (wParam == VK_DELETE && (StyleOf(hwnd) & ES_READONLY) == 0) {
        EditState* s = StateOf<EditState>(hwnd);
        if (s->selStart == s->selEnd) s->selEnd = s->selStart + 1;
        Replace(hwnd, *s, "", true);
      }
      return 0;
    case EM_GETSEL: {
      EditState* s = StateOf<EditState>(hwnd);
      if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(s->selStart);
      if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(s->selEnd);
      return static_cast<LRESULT>(MAKELPARAM(static_cast<int>(s->selStart), static_cast<int>(s->selEnd)));
    }
    case EM_SETSEL: {
      // -1 as start removes the selection; an end of -1 (or past the text) means the end.
      EditState* s = StateOf<EditState>(hwnd);
      const std::size_t size = static_cast<std::size_t>(GetWindowTextLength(hwnd));
      const auto start = static_cast<LONG_PTR>(static_cast<int>(wParam));
      const auto end = static_cast<LONG_PTR>(static_cast<int>(lParam));
      if (start < 0) {
        s->selStart = s->selEnd;
        return 0;
      }
      std::size_t a = std::min(static_cast<std::size_t>(start), size);
      std::size_t b = end < 0 ? size : std::min(static_cast<std::size_t>(end), size);
      if (a > b) std::swap(a, b);
      s->selStart = a;
      s->selEnd = b;
      return 0;
    }
    case EM_REPLACESEL:
      Replace(hwnd, *StateOf<EditState>(hwnd), lParam != 0 ? reinterpret_cast<const char*>(lParam) : "", true);
      return 0;
    case EM_LIMITTEXT: {
      EditState* s = StateOf<EditState>(hwnd);
      s->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<std::size_t>(wParam);
      return 0;
    }
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(StateOf<EditState>(hwnd)->limit);
    case EM_SETREADONLY: {
      const DWORD style = StyleOf(hwnd);
      SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>(wParam != 0 ? style | ES_READONLY : style & ~ES_READONLY));
      return TRUE;
    }
    case EM_GETLINECOUNT: {
      const std::string text = TextOf(hwnd);
      return 1 + std::count(text.begin(), text.end(), '\n');
    }
    case WM_SETFOCUS:
      NotifyCommand(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      NotifyCommand(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      const DWORD style = StyleOf(hwnd);
      // Return is the edit's own only when it wants it; Tab always moves on.
      const auto* msg = reinterpret_cast<const MSG*>(lParam);
      if ((style & ES_MULTILINE) != 0 && (style & ES_WANTRETURN) != 0 && msg != nullptr &&
          (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && (msg->wParam == VK_RETURN || msg->wParam == '\r')) {
        code |= DLGC_WANTALLKEYS;
      }
      return code;
    }
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      const DWORD style = StyleOf(hwnd);
      EditState* s = StateOf<EditState>(hwnd);
      out["kind"] = "edit";
      out["multiline"] = (style & ES_MULTILINE) != 0;
      out["readonly"] = (style & ES_READONLY) != 0;
      out["limit"] = s->limit;
      out["selection"] = {s->selStart, s->selEnd};
      if ((style & ES_PASSWORD) != 0) {
        out["password"] = true;  // the text itself never leaves the process
        out["length"] = GetWindowTextLength(hwnd);
      }
      return TRUE;
    }
    case WM_PAINT: {
      std::string shown = TextOf(hwnd);
      if ((StyleOf(hwnd) & ES_PASSWORD) != 0) shown.assign(shown.size(), '*');
      PaintBox(hwnd, shown, IsWindowEnabled(hwnd) != FALSE);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterEditClass() { RegisterControlClass(WC_EDIT, EditProc); }
}  // namespace detail

}  // namespace win
