// Combo boxes: a drop-down list (text only from the items) or a drop-down with its own editable
// text. A user's pick sets the text to the item and notifies CBN_SELCHANGE; typing, CBN_EDITCHANGE.
#include <algorithm>

#include "win/display/Keys.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ItemList.h"

namespace win {
namespace {

using namespace detail;

struct ComboState : ControlState {
  ItemList list;
  bool dropped = false;
  std::size_t limit = 0x7FFFFFFE;
};

DWORD TypeOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)) & 0x3; }

void ShowCurrent(HWND hwnd, const ItemList& list) {
  const std::string text = list.Valid(list.current) ? list.items[static_cast<std::size_t>(list.current)].text : "";
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  InvalidateControl(hwnd);
}

LRESULT ComboProc(HWND hwnd, ComboState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  ItemList& list = s->list;
  const auto index = static_cast<LRESULT>(static_cast<int>(wParam));
  const bool editable = TypeOf(hwnd) != CBS_DROPDOWNLIST;
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      const bool sorted = message == CB_ADDSTRING && (GetWindowLongPtr(hwnd, GWL_STYLE) & CBS_SORT) != 0;
      const LRESULT at = list.Insert(message == CB_ADDSTRING ? -1 : index, reinterpret_cast<const char*>(lParam), sorted);
      return at < 0 ? CB_ERR : at;
    }
    case CB_DELETESTRING:
      if (!list.Erase(static_cast<std::size_t>(wParam))) return CB_ERR;
      return static_cast<LRESULT>(list.items.size());
    case CB_RESETCONTENT:
      list = ItemList();
      if (!editable) ShowCurrent(hwnd, list);
      return 0;
    case CB_GETCOUNT:
      return static_cast<LRESULT>(list.items.size());
    case CB_GETLBTEXT:
      return list.Valid(index) ? CopyOut(list.items[static_cast<std::size_t>(index)].text,
                                         reinterpret_cast<char*>(lParam), 0x7FFFFFFF)
                               : CB_ERR;
    case CB_GETLBTEXTLEN:
      return list.Valid(index) ? static_cast<LRESULT>(list.items[static_cast<std::size_t>(index)].text.size()) : CB_ERR;
    case CB_SETITEMDATA:
      if (!list.Valid(index)) return CB_ERR;
      list.items[static_cast<std::size_t>(index)].data = lParam;
      return TRUE;
    case CB_GETITEMDATA:
      return list.Valid(index) ? list.items[static_cast<std::size_t>(index)].data : CB_ERR;
    case CB_SETCURSEL:
      list.current = list.Valid(index) ? index : -1;
      ShowCurrent(hwnd, list);
      return list.current == -1 ? CB_ERR : list.current;
    case CB_GETCURSEL:
      return list.current;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
      const LRESULT found = list.Find(index, reinterpret_cast<const char*>(lParam), message == CB_FINDSTRINGEXACT);
      return found < 0 ? CB_ERR : found;
    }
    case CB_SHOWDROPDOWN:
      if (s->dropped != (wParam != 0)) {
        s->dropped = wParam != 0;
        NotifyCommand(hwnd, s->dropped ? CBN_DROPDOWN : CBN_CLOSEUP);
      }
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return s->dropped;
    case CB_LIMITTEXT:
      s->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<std::size_t>(wParam);
      return TRUE;
    case WM_SETTEXT: {
      if (!editable) {  // the text of a drop-down list is an item's
        const LRESULT found = list.Find(-1, reinterpret_cast<const char*>(lParam), true);
        if (found < 0) return CB_ERR;
        list.current = found;
        ShowCurrent(hwnd, list);
        return TRUE;
      }
      std::string text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      if (text.size() > s->limit) text.resize(s->limit);
      InvalidateControl(hwnd);
      return DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    case WM_CHAR:
    case kAutoType: {
      if (!editable) return 0;
      std::string text = TextOf(hwnd);
      std::string typed = message == WM_CHAR ? std::string(1, static_cast<char>(wParam))
                                             : std::string(reinterpret_cast<const char*>(lParam));
      for (char c : typed) {
        if (c == '\b') {
          if (!text.empty()) text.pop_back();
        } else if (static_cast<unsigned char>(c) >= 0x20 && text.size() < s->limit) {
          text.push_back(c);
        }
      }
      DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      list.current = -1;
      InvalidateControl(hwnd);
      NotifyCommand(hwnd, CBN_EDITCHANGE);
      return TRUE;
    }
    case kAutoSelect:
      if (!list.Valid(index)) return FALSE;
      list.current = index;
      ShowCurrent(hwnd, list);
      NotifyCommand(hwnd, CBN_SELENDOK);
      NotifyCommand(hwnd, CBN_SELCHANGE);
      return TRUE;
    case WM_KEYDOWN: {
      // The arrows step through the items as on a closed drop-down (Home and End too where no
      // edit field takes them).
      const LRESULT last = static_cast<LRESULT>(list.items.size()) - 1;
      LRESULT to = -1;
      if (wParam == VK_UP || (!editable && wParam == VK_LEFT)) to = std::max<LRESULT>(list.current - 1, 0);
      if (wParam == VK_DOWN || (!editable && wParam == VK_RIGHT)) to = std::min(list.current + 1, last);
      if (!editable && wParam == VK_HOME) to = 0;
      if (!editable && wParam == VK_END) to = last;
      if (to < 0) return DefWindowProc(hwnd, message, wParam, lParam);
      if (to != list.current) {
        list.current = to;
        ShowCurrent(hwnd, list);
        NotifyCommand(hwnd, CBN_SELCHANGE);
      }
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | (editable ? DLGC_WANTCHARS | DLGC_HASSETSEL : 0);
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = editable ? "combo" : "combo-list";
      out["items"] = nlohmann::json::array();
      for (const ListItem& i : list.items) out["items"].push_back(i.text);
      out["selected"] = list.current;
      return TRUE;
    }
    case WM_PAINT:
      PaintComboBox(hwnd, TextOf(hwnd), IsWindowEnabled(hwnd) != FALSE);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterComboBoxClass() { RegisterControlClass(WC_COMBOBOX, StateProc<ComboState, ComboProc>); }
}  // namespace detail

}  // namespace win
