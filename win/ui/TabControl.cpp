// The tab control: tabs with texts and data, the current tab; a user's pick asks TCN_SELCHANGING
// (a non-zero answer keeps the old tab) and tells TCN_SELCHANGE.
#include <vector>

#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

using namespace detail;

constexpr std::size_t kMaxTabs = 256;

struct Tab {
  std::string text;
  LPARAM data = 0;
};

struct TabState : ControlState {
  std::vector<Tab> tabs;
  LRESULT current = -1;
};

LRESULT TabProc(HWND hwnd, TabState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto index = static_cast<LRESULT>(static_cast<int>(wParam));
  const bool valid = index >= 0 && static_cast<std::size_t>(index) < s->tabs.size();
  switch (message) {
    case TCM_INSERTITEM: {
      const auto* item = reinterpret_cast<const TCITEM*>(lParam);
      if (item == nullptr || s->tabs.size() >= kMaxTabs || index < 0) return -1;
      const std::size_t at = std::min(static_cast<std::size_t>(index), s->tabs.size());
      Tab tab;
      if ((item->mask & TCIF_TEXT) != 0 && item->pszText != nullptr) tab.text = item->pszText;
      if ((item->mask & TCIF_PARAM) != 0) tab.data = item->lParam;
      s->tabs.insert(s->tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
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
      if ((item->mask & TCIF_TEXT) != 0) CopyOut(tab.text, item->pszText, static_cast<std::size_t>(std::max(item->cchTextMax, 0)));
      if ((item->mask & TCIF_PARAM) != 0) item->lParam = tab.data;
      return TRUE;
    }
    case TCM_DELETEITEM:
      if (!valid) return FALSE;
      s->tabs.erase(s->tabs.begin() + static_cast<std::ptrdiff_t>(index));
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
      InvalidateControl(hwnd);
      return old;
    }
    case kAutoSelect:
      if (!valid) return FALSE;
      if (index == s->current) return TRUE;
      if (NotifyParent(hwnd, TCN_SELCHANGING) != 0) return TRUE;
      s->current = index;
      InvalidateControl(hwnd);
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
    case WM_PAINT: {
      std::vector<std::string> texts;
      for (const Tab& tab : s->tabs) texts.push_back(tab.text);
      PaintTabs(hwnd, texts, static_cast<int>(s->current));
      return 0;
    }
    case WM_LBUTTONDOWN: {  // a click on a tab picks it as the user would
      std::vector<std::string> texts;
      for (const Tab& tab : s->tabs) texts.push_back(tab.text);
      const std::vector<RECT> rects = TabRects(hwnd, texts);
      const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
      for (std::size_t i = 0; i < rects.size(); ++i) {
        if (x >= rects[i].left && x < rects[i].right && y >= 0 && y < rects[i].bottom)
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
