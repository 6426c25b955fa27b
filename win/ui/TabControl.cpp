// The tab control: tabs with texts and data, the current tab; a user's pick asks TCN_SELCHANGING
// (a non-zero answer keeps the old tab) and tells TCN_SELCHANGE. A row too short for its tabs
// scrolls by two arrows (or wraps, with TCS_MULTILINE), the current tab kept in view.
#include <algorithm>
#include <vector>

#include "win/display/Keys.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

using namespace detail;

// Keeps a row of tabs, which of them is current and how far the row is scrolled, and answers
// messages that edit, query, paint or pick. Painting, hit testing and rectangle queries each
// compute a fresh layout from the state, so no cached positions can go stale. Clicks and arrow
// keys are turned into kAutoSelect, the one path that consults the parent; the TCM_ messages
// change the state without notices.
constexpr std::size_t kMaxTabs = 256;

struct Tab {
  std::string text;
  LPARAM data = 0;
};

struct TabState : ControlState {
  std::vector<Tab> tabs;
  // Index into tabs, or -1 when no tab is current, as after the current one is deleted.
  LRESULT current = -1;
  std::size_t first = 0;  // the first tab in view on a scrolled row
};

std::vector<std::string> Texts(const TabState& s) {
  std::vector<std::string> texts;
  for (const Tab& tab : s.tabs) texts.push_back(tab.text);
  return texts;
}

// Deletions can leave first past the end, so it is pulled back before it is used: first 5 with 3
// tabs left becomes 2, and 0 with no tabs. This means even a query may change the state.
TabLayout Layout(HWND hwnd, TabState& s) {
  s.first = std::min(s.first, s.tabs.empty() ? 0 : s.tabs.size() - 1);
  return LayOutTabs(hwnd, s.font, Texts(s), s.first);
}

// Scrolls the row so that the current tab is whole in view.
void KeepCurrentInView(HWND hwnd, TabState& s) {
  if (s.current < 0) return;
  const auto current = static_cast<std::size_t>(s.current);
  if (current < s.first) s.first = current;
  // A tab out of view has an empty rectangle. The row moves one tab at a time and is laid out
  // again, as widths differ: with current 4 and first 0, it stops at first 2 if that layout gives
  // tab 4 a width. It never passes the current tab.
  for (TabLayout l = Layout(hwnd, s); l.arrows && current < l.tabs.size() && l.tabs[current].right <= l.tabs[current].left &&
                                      s.first < current;
       l = Layout(hwnd, s)) {
    ++s.first;
  }
  InvalidateControl(hwnd);
}

LRESULT TabProc(HWND hwnd, TabState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  // Worked out for every message but meaningful only where wParam is a tab index. The cast through
  // int turns a 32-bit 0xFFFFFFFF into -1, which valid then rejects.
  const auto index = static_cast<LRESULT>(static_cast<int>(wParam));
  const bool valid = index >= 0 && static_cast<std::size_t>(index) < s->tabs.size();
  switch (message) {
    case TCM_INSERTITEM: {
      const auto* item = reinterpret_cast<const TCITEM*>(lParam);
      if (item == nullptr || s->tabs.size() >= kMaxTabs || index < 0) return -1;
      // An index past the end appends: 9 with 3 tabs becomes 3, and that is the index returned.
      const std::size_t at = std::min(static_cast<std::size_t>(index), s->tabs.size());
      Tab tab;
      if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr) tab.text = item->pszText;
      if ((item->mask & TCIF_PARAM) != 0) tab.data = item->lParam;
      s->tabs.insert(s->tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
      // With no current tab, tab 0 becomes current. Otherwise the index follows its tab: current 2
      // becomes 3 after an insert at 1.
      if (s->current < 0) {
        s->current = 0;
      } else if (s->current >= static_cast<LRESULT>(at)) {
        ++s->current;
      }
      InvalidateControl(hwnd);
      return static_cast<LRESULT>(at);
    }
    case TCM_GETITEM: {
      auto* item = reinterpret_cast<TCITEM*>(lParam);
      if (item == nullptr || !valid) return FALSE;
      const Tab& tab = s->tabs[static_cast<std::size_t>(index)];
      // A negative size counts as 0, since converted directly to size_t it would become a huge
      // one.
      if ((item->mask & TCIF_TEXT) != 0) CopyOut(tab.text, item->pszText, static_cast<std::size_t>(std::max(item->cchTextMax, 0)));
      if ((item->mask & TCIF_PARAM) != 0) item->lParam = tab.data;
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (!valid) return FALSE;
      s->tabs.erase(s->tabs.begin() + static_cast<std::ptrdiff_t>(index));
      // Deleting the current tab picks no successor. Deleting one before it shifts the index:
      // current 2 becomes 1 when tab 0 goes.
      if (s->current == index) {
        s->current = -1;
      } else if (s->current > index) {
        --s->current;
      }
      InvalidateControl(hwnd);
      return TRUE;
    case TCM_DELETEALLITEMS:
      s->tabs.clear();
      s->current = -1;
      return TRUE;
    case TCM_GETITEMCOUNT:
      return static_cast<LRESULT>(s->tabs.size());
    case TCM_GETCURSEL:
      return s->current;
    case TCM_SETCURSEL: {
      if (!valid) return -1;
      const LRESULT old = s->current;
      s->current = index;
      KeepCurrentInView(hwnd, *s);
      return old;
    }
    case TCM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lParam);
      if (rect == nullptr || !valid) return FALSE;
      *rect = Layout(hwnd, *s).tabs[static_cast<std::size_t>(index)];
      return TRUE;
    }
    case TCM_GETROWCOUNT:
      return Layout(hwnd, *s).rows;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wParam);
      if (lParam != 0) InvalidateControl(hwnd);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_SIZE:
      KeepCurrentInView(hwnd, *s);
      return 0;
    case kAutoSelect:
      if (!valid) return FALSE;
      if (index == s->current) return TRUE;
      // The parent is asked while current still holds the old tab and told once it holds the new
      // one, so TCM_GETCURSEL gives the matching answer in both handlers. A refusal also returns
      // TRUE.
      if (NotifyParent(hwnd, TCN_SELCHANGING) != 0) return TRUE;
      s->current = index;
      KeepCurrentInView(hwnd, *s);
      NotifyParent(hwnd, TCN_SELCHANGE);
      return TRUE;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "tabs";
      out["items"] = nlohmann::json::array();
      for (const Tab& tab : s->tabs) out["items"].push_back(tab.text);
      out["selected"] = s->current;
      return TRUE;
    }
    case WM_KEYDOWN:  // Left and Right pick the tab beside the current one
      // The row does not wrap at its ends. With no current tab (-1), Right picks tab 0 and Left
      // does nothing.
      if ((wParam == VK_LEFT && s->current > 0) ||
          (wParam == VK_RIGHT && s->current + 1 < static_cast<LRESULT>(s->tabs.size()))) {
        return TabProc(hwnd, s, kAutoSelect, static_cast<WPARAM>(s->current + (wParam == VK_LEFT ? -1 : 1)), 0);
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_GETDLGCODE:
      // Without this a dialog would use the arrow keys to move the focus, and WM_KEYDOWN would not
      // see them.
      return DLGC_WANTARROWS;
    case WM_PAINT:
      PaintTabs(hwnd, Texts(*s), static_cast<int>(s->current), Layout(hwnd, *s));
      return 0;
    case WM_LBUTTONDOWN: {  // a click on a tab picks it as the user would; the arrows scroll the row
      SetFocus(hwnd);
      const TabLayout layout = Layout(hwnd, *s);
      const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // The top edge is taken as 0, not r.top; tabs get a tighter limit in the loop below.
      auto inside = [&](const RECT& r) { return at.x >= r.left && at.x < r.right && at.y >= 0 && at.y < r.bottom; };
      // A click on an arrow ends here even when the row cannot move further that way, so it never
      // picks a tab.
      if (layout.arrows && (inside(layout.back) || inside(layout.forward))) {
        if (inside(layout.back) && layout.canBack) --s->first;
        if (inside(layout.forward) && layout.canForward) ++s->first;
        InvalidateControl(hwnd);
        return 0;
      }
      for (std::size_t i = 0; i < layout.tabs.size(); ++i) {
        // Tabs out of view are skipped. The two pixels above a tab still count: with top 4, y 2
        // hits and y 1 misses.
        if (layout.tabs[i].right > layout.tabs[i].left && inside(layout.tabs[i]) && at.y >= layout.tabs[i].top - 2)
          return TabProc(hwnd, s, kAutoSelect, i, 0);
      }
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterTabClass() { RegisterControlClass(WC_TABCONTROL, StateProc<TabState, TabProc>); }
}  // namespace detail

}  // namespace win
