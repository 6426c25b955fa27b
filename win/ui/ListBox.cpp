// List boxes: single or multiple selection, sorted or in order, item data; a user's pick notifies
// LBN_SELCHANGE, a double click LBN_DBLCLK, when the box has LBS_NOTIFY. Rows scroll by the row
// keys and the wheel, and by the vertical bar of a box with WS_VSCROLL.
#include <algorithm>

#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ItemList.h"
#include "win/ui/ListScroll.h"

namespace win {
namespace {

using namespace detail;

struct ListBoxState : ControlState {
  ItemList list;
  ListScroll scroll;
};

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)); }

// Rows that fit whole inside the box.
int BoxPage(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, static_cast<int>(client.bottom - client.top - 2 * kBoxInset) / kRowHeight);
}

// After a change of the items, the size or the first row shown.
void Repaint(HWND hwnd, ListBoxState& s) {
  s.scroll.Update(hwnd, static_cast<int>(s.list.items.size()), BoxPage(hwnd), (StyleOf(hwnd) & WS_VSCROLL) != 0);
  InvalidateControl(hwnd);
}

// The item under a client y; out of range (the caller checks) where there is none.
LRESULT BoxRowAt(const ListBoxState& s, int y) {
  const int row = RowAt(y);
  return row < 0 ? -1 : static_cast<LRESULT>(s.scroll.top) + row;
}

// The current item moved by a key: selected (single selection) and in view.
void MoveCurrent(HWND hwnd, ListBoxState& s, int to, bool multiple) {
  const bool changed = s.list.current != to;
  s.list.current = to;
  s.scroll.Reveal(to, BoxPage(hwnd));
  Repaint(hwnd, s);
  if (changed && !multiple && (StyleOf(hwnd) & LBS_NOTIFY) != 0) NotifyCommand(hwnd, LBN_SELCHANGE);
}

LRESULT ListBoxProc(HWND hwnd, ListBoxState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  ItemList& list = s->list;
  const auto index = static_cast<LRESULT>(static_cast<int>(wParam));
  const bool multiple = (StyleOf(hwnd) & LBS_MULTIPLESEL) != 0;
  switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
      const bool sorted = message == LB_ADDSTRING && (StyleOf(hwnd) & LBS_SORT) != 0;
      const LRESULT at = list.Insert(message == LB_ADDSTRING ? -1 : index, reinterpret_cast<const char*>(lParam), sorted);
      Repaint(hwnd, *s);
      return at < 0 ? LB_ERR : at;
    }
    case LB_DELETESTRING:
      if (!list.Erase(static_cast<std::size_t>(wParam))) return LB_ERR;
      Repaint(hwnd, *s);
      return static_cast<LRESULT>(list.items.size());
    case LB_RESETCONTENT:
      list = ItemList();
      s->scroll.top = 0;
      Repaint(hwnd, *s);
      return 0;
    case LB_GETCOUNT:
      return static_cast<LRESULT>(list.items.size());
    case LB_GETTEXT:
      return list.Valid(index) ? CopyOut(list.items[static_cast<std::size_t>(index)].text,
                                         reinterpret_cast<char*>(lParam), 0x7FFFFFFF)
                               : LB_ERR;
    case LB_GETTEXTLEN:
      return list.Valid(index) ? static_cast<LRESULT>(list.items[static_cast<std::size_t>(index)].text.size()) : LB_ERR;
    case LB_SETITEMDATA:
      if (!list.Valid(index)) return LB_ERR;
      list.items[static_cast<std::size_t>(index)].data = lParam;
      return TRUE;
    case LB_GETITEMDATA:
      return list.Valid(index) ? list.items[static_cast<std::size_t>(index)].data : LB_ERR;
    case LB_SETCURSEL:
      if (multiple) return LB_ERR;
      list.current = list.Valid(index) ? index : -1;
      if (list.current >= 0) s->scroll.Reveal(static_cast<int>(list.current), BoxPage(hwnd));
      Repaint(hwnd, *s);
      return list.current == -1 && index != -1 ? LB_ERR : list.current;
    case LB_GETCURSEL:
      return list.current;
    case LB_GETTOPINDEX:
      return s->scroll.top;
    case LB_SETSEL: {
      // wParam: select or not; lParam: the item, -1 for all.
      const auto item = static_cast<LRESULT>(static_cast<int>(lParam));
      if (!multiple) return LB_ERR;
      if (item == -1) {
        for (ListItem& i : list.items) i.selected = wParam != 0;
      } else if (list.Valid(item)) {
        list.items[static_cast<std::size_t>(item)].selected = wParam != 0;
        list.current = item;
      } else {
        return LB_ERR;
      }
      Repaint(hwnd, *s);
      return 0;
    }
    case LB_GETSEL:
      if (!list.Valid(index)) return LB_ERR;
      return multiple ? list.items[static_cast<std::size_t>(index)].selected : index == list.current;
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: {
      const LRESULT found = list.Find(index, reinterpret_cast<const char*>(lParam), message == LB_FINDSTRINGEXACT);
      return found < 0 ? LB_ERR : found;
    }
    case kAutoSelect:
      if (!list.Valid(index)) return FALSE;
      if (multiple) {
        list.items[static_cast<std::size_t>(index)].selected = !list.items[static_cast<std::size_t>(index)].selected;
      }
      list.current = index;
      s->scroll.Reveal(static_cast<int>(index), BoxPage(hwnd));
      Repaint(hwnd, *s);
      if ((StyleOf(hwnd) & LBS_NOTIFY) != 0) NotifyCommand(hwnd, LBN_SELCHANGE);
      return TRUE;
    case WM_LBUTTONDOWN:  // the row under the pointer, as a user's pick
      SetFocus(hwnd);
      return ListBoxProc(hwnd, s, kAutoSelect, static_cast<WPARAM>(BoxRowAt(*s, GET_Y_LPARAM(lParam))), 0);
    case WM_LBUTTONDBLCLK: {  // the second press picks the row as a press does, then the parent hears of it
      SetFocus(hwnd);
      const LRESULT row = BoxRowAt(*s, GET_Y_LPARAM(lParam));
      if (!list.Valid(row)) return 0;
      ListBoxProc(hwnd, s, kAutoSelect, static_cast<WPARAM>(row), 0);
      if ((StyleOf(hwnd) & LBS_NOTIFY) != 0) NotifyCommand(hwnd, LBN_DBLCLK);
      return 0;
    }
    case WM_KEYDOWN: {
      const int to = s->scroll.KeyTarget(wParam, static_cast<int>(list.current), static_cast<int>(list.items.size()),
                                         BoxPage(hwnd));
      if (to < 0) return DefWindowProc(hwnd, message, wParam, lParam);
      MoveCurrent(hwnd, *s, to, multiple);
      return 0;
    }
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      s->scroll.Scroll(message, wParam, BoxPage(hwnd));
      Repaint(hwnd, *s);
      return 0;
    case WM_SIZE:
      Repaint(hwnd, *s);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "list";
      out["items"] = nlohmann::json::array();
      for (const ListItem& i : list.items) out["items"].push_back(i.text);
      out["selected"] = list.current;
      out["top"] = s->scroll.top;
      if (multiple) {
        out["multiple"] = nlohmann::json::array();
        for (std::size_t i = 0; i < list.items.size(); ++i) {
          if (list.items[i].selected) out["multiple"].push_back(i);
        }
      }
      return TRUE;
    }
    case WM_PAINT: {
      std::string text;
      for (std::size_t i = static_cast<std::size_t>(s->scroll.top); i < list.items.size(); ++i) {
        text += (static_cast<LRESULT>(i) == list.current ? "> " : "  ") + list.items[i].text + "\n";
      }
      PaintBox(hwnd, text, IsWindowEnabled(hwnd) != FALSE);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterListBoxClass() { RegisterControlClass(WC_LISTBOX, StateProc<ListBoxState, ListBoxProc>, CS_DBLCLKS); }
}  // namespace detail

}  // namespace win
