// Combo boxes: a drop-down list (text only from the items) or a drop-down with its own editable
// text. A user's pick sets the text to the item and notifies CBN_SELCHANGE; typing, CBN_EDITCHANGE.
// The button (and a drop-down list's whole field), F4 and Alt+Down open the list of the items
// below the field (ComboList), the template's height being the list's, not the field's. A
// drop-down list picks (or, open, highlights) an item by its first letter. An editable combo box's
// text is an edit field of its own (id 1001), with the edit's caret, selection and clipboard keys;
// the field hands the list's keys (F4, Up, Down, Alt+Down, and Enter or Escape on the open list)
// to the combo box, whose own text mirrors the field's.
#include <algorithm>
#include <memory>

#include "win/display/Keys.h"
#include "win/ui/ComboList.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ItemList.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

using namespace detail;

constexpr int kComboFieldHeight = kRowHeight + 2 * kBoxInset;

struct ComboState : ControlState {
  ItemList list;
  std::unique_ptr<ComboList> open;  // while the list is down
  std::size_t limit = 0x7FFFFFFE;
  HWND field = nullptr;  // the editable text's edit field (a child); null for a drop-down list
  bool quiet = false;    // the field's text is being set by the program: no CBN_EDITCHANGE
};

DWORD TypeOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)) & 0x3; }

bool Dropped(const ComboState& s) { return s.open != nullptr && s.open->Window() != nullptr; }

// The text shown: the combo box's own, and the field's where it has one (selected, as a pick is).
void SetShownText(HWND hwnd, ComboState& s, const std::string& text) {
  DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  if (s.field != nullptr) {
    s.quiet = true;
    SetWindowText(s.field, text.c_str());
    s.quiet = false;
    if (GetFocus() == s.field) SendMessage(s.field, EM_SETSEL, 0, -1);
  }
  InvalidateControl(hwnd);
}

void ShowCurrent(HWND hwnd, ComboState& s) {
  const ItemList& list = s.list;
  SetShownText(hwnd, s, list.Valid(list.current) ? list.items[static_cast<std::size_t>(list.current)].text : "");
}

int ButtonSide(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::min<int>(static_cast<int>(client.bottom - client.top), kComboFieldHeight);
}

// The field covers the box but for the drop button; its frame meets the box's.
void PlaceField(HWND hwnd, const ComboState& s) {
  if (s.field == nullptr) return;
  RECT client;
  GetClientRect(hwnd, &client);
  const int width = std::max(1, static_cast<int>(client.right - client.left) - ButtonSide(hwnd) + 1);
  MoveWindow(s.field, 0, 0, width, static_cast<int>(client.bottom - client.top), TRUE);
}

enum class Ending { Quiet, Cancel, Pick };

// Closes the list: first its window (the display's hold on pointer and keyboard ends before the
// parent hears anything), then a pick's text and notifications, then CBN_CLOSEUP.
void CloseList(HWND hwnd, ComboState& s, Ending how, int row = -1) {
  const bool dropped = Dropped(s);
  s.open.reset();
  if (!dropped) return;
  if (how == Ending::Pick && s.list.Valid(row)) {
    s.list.current = row;
    ShowCurrent(hwnd, s);
    NotifyCommand(hwnd, CBN_SELENDOK);
    NotifyCommand(hwnd, CBN_SELCHANGE);
  } else if (how != Ending::Quiet) {
    NotifyCommand(hwnd, CBN_SELENDCANCEL);
  }
  NotifyCommand(hwnd, CBN_CLOSEUP);
}

// The list's end by the pointer: a row picked, or -1 for a press outside. Called from the list's
// own window, which closing destroys: the combo box is found anew by its handle.
void EndByPointer(HWND hwnd, int row) {
  if (ComboState* s = StateOf<ComboState>(hwnd)) CloseList(hwnd, *s, row >= 0 ? Ending::Pick : Ending::Cancel, row);
}

void OpenList(HWND hwnd, ComboState& s) {
  if (Dropped(s)) return;
  s.open.reset();  // a list whose window its owner took along
  NotifyCommand(hwnd, CBN_DROPDOWN);  // the parent may fill the items now
  if (!IsWindow(hwnd) || s.open != nullptr) return;  // the parent may have destroyed it, or opened it
  s.open = std::make_unique<ComboList>(hwnd, s.list, s.font, [hwnd](int row) { EndByPointer(hwnd, row); });
  if (!s.open->Open()) s.open.reset();
}

// Enter, F4 and Alt+Up or Down on the open list: the highlighted row picked.
void PickHot(HWND hwnd, ComboState& s) {
  const int hot = s.open->Hot();
  CloseList(hwnd, s, hot >= 0 ? Ending::Pick : Ending::Cancel, hot);
}

// A drop-down list's typed character: the next item after the current (or the open list's
// highlight) that starts with it, wrapping, so that repeating the letter steps through them.
void PickByLetter(HWND hwnd, ComboState& s, char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return;
  const char prefix[2] = {c, '\0'};
  const bool dropped = Dropped(s);
  const LRESULT found = s.list.Find(dropped ? s.open->Hot() : s.list.current, prefix, false);
  if (found < 0) return;
  if (dropped) {
    s.open->Highlight(static_cast<int>(found));
  } else if (found != s.list.current) {
    s.list.current = found;
    ShowCurrent(hwnd, s);
    NotifyCommand(hwnd, CBN_SELCHANGE);
  }
}

// The combo box's keys, from itself or its field: true when the key was the box's.
bool ComboKey(HWND hwnd, ComboState& s, UINT message, WPARAM key) {
  const bool editable = s.field != nullptr || TypeOf(hwnd) != CBS_DROPDOWNLIST;
  if (message == WM_SYSKEYDOWN) {
    if (key != VK_DOWN && key != VK_UP) return false;
    if (Dropped(s)) PickHot(hwnd, s);
    else OpenList(hwnd, s);
    return true;
  }
  if (Dropped(s)) {  // the open list's keys
    if (key == VK_RETURN || key == VK_F4) PickHot(hwnd, s);
    else if (key == VK_ESCAPE) CloseList(hwnd, s, Ending::Cancel);
    else return s.open->Key(key);
    return true;
  }
  if (key == VK_F4) {
    OpenList(hwnd, s);
    return true;
  }
  // The arrows step through the items as on a closed drop-down (Home and End too where no
  // edit field takes them).
  ItemList& list = s.list;
  const LRESULT last = static_cast<LRESULT>(list.items.size()) - 1;
  LRESULT to = -1;
  if (key == VK_UP || (!editable && key == VK_LEFT)) to = std::max<LRESULT>(list.current - 1, 0);
  if (key == VK_DOWN || (!editable && key == VK_RIGHT)) to = std::min(list.current + 1, last);
  if (!editable && key == VK_HOME) to = 0;
  if (!editable && key == VK_END) to = last;
  if (to < 0) return key == VK_UP || key == VK_DOWN;  // no items: the field does not take them either
  if (to != list.current) {
    list.current = to;
    ShowCurrent(hwnd, s);
    NotifyCommand(hwnd, CBN_SELCHANGE);
  }
  return true;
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
      if (s->open) s->open->Refresh();
      return at < 0 ? CB_ERR : at;
    }
    case CB_DELETESTRING:
      if (!list.Erase(static_cast<std::size_t>(wParam))) return CB_ERR;
      if (s->open) s->open->Refresh();
      return static_cast<LRESULT>(list.items.size());
    case CB_RESETCONTENT:
      list.items.clear();
      list.current = -1;
      if (s->open) s->open->Refresh();
      if (!editable) ShowCurrent(hwnd, *s);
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
      ShowCurrent(hwnd, *s);
      return list.current == -1 ? CB_ERR : list.current;
    case CB_GETCURSEL:
      return list.current;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
      const LRESULT found = list.Find(index, reinterpret_cast<const char*>(lParam), message == CB_FINDSTRINGEXACT);
      return found < 0 ? CB_ERR : found;
    }
    case CB_SHOWDROPDOWN:
      if (wParam != 0) OpenList(hwnd, *s);
      else CloseList(hwnd, *s, Ending::Quiet);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return Dropped(*s) ? TRUE : FALSE;
    case CB_LIMITTEXT:
      s->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<std::size_t>(wParam);
      if (s->field != nullptr) SendMessage(s->field, EM_LIMITTEXT, s->limit, 0);
      return TRUE;
    case CB_GETEDITSEL:
      return s->field != nullptr ? SendMessage(s->field, EM_GETSEL, wParam, lParam) : CB_ERR;
    case CB_SETEDITSEL:
      if (s->field == nullptr) return CB_ERR;
      SendMessage(s->field, EM_SETSEL, static_cast<WPARAM>(static_cast<short>(LOWORD(lParam))),
                  static_cast<LPARAM>(static_cast<short>(HIWORD(lParam))));
      return TRUE;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wParam);
      if (s->field != nullptr) SendMessage(s->field, WM_SETFONT, wParam, lParam);
      if (lParam != 0) InvalidateControl(hwnd);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_SETTEXT: {
      if (!editable) {  // the text of a drop-down list is an item's
        const LRESULT found = list.Find(-1, reinterpret_cast<const char*>(lParam), true);
        if (found < 0) return CB_ERR;
        list.current = found;
        ShowCurrent(hwnd, *s);
        return TRUE;
      }
      std::string text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      if (text.size() > s->limit) text.resize(s->limit);
      if (s->field != nullptr) {
        SetShownText(hwnd, *s, text);
        return TRUE;
      }
      InvalidateControl(hwnd);
      return DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    case WM_COMMAND:
      // The field's text is the box's: a person's edit notifies CBN_EDITCHANGE.
      if (s->field != nullptr && reinterpret_cast<HWND>(lParam) == s->field) {
        const WORD code = HIWORD(wParam);
        if (code == EN_CHANGE) {
          const std::string text = TextOf(s->field);
          DefWindowProc(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
          if (!s->quiet) {
            list.current = -1;
            NotifyCommand(hwnd, CBN_EDITCHANGE);
          }
        } else if (code == EN_KILLFOCUS && GetFocus() != hwnd) {
          CloseList(hwnd, *s, Ending::Cancel);
        }
        return 0;
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    case kComboFieldKey:
      return ComboKey(hwnd, *s, static_cast<UINT>(lParam), wParam) ? TRUE : FALSE;
    case WM_SETFOCUS:
      if (s->field != nullptr) {
        SetFocus(s->field);
        SendMessage(s->field, EM_SETSEL, 0, -1);
        return 0;
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_ENABLE:
      if (s->field != nullptr) EnableWindow(s->field, wParam != 0 ? TRUE : FALSE);
      InvalidateControl(hwnd);
      return 0;
    case WM_SIZE:
      PlaceField(hwnd, *s);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_CHAR:
      if (!editable) {
        PickByLetter(hwnd, *s, static_cast<char>(wParam));
        return 0;
      }
      if (s->field != nullptr) return SendMessage(s->field, message, wParam, lParam);
      [[fallthrough]];
    case kAutoType: {
      if (!editable) return 0;
      if (s->field != nullptr) {
        if (GetFocus() != s->field) SetFocus(s->field);
        return SendMessage(s->field, kAutoType, wParam, lParam);
      }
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
      ShowCurrent(hwnd, *s);
      NotifyCommand(hwnd, CBN_SELENDOK);
      NotifyCommand(hwnd, CBN_SELCHANGE);
      return TRUE;
    case WM_CREATE: {
      // The template's height is the open list's; the field keeps one row's.
      const auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
      if (TypeOf(hwnd) != CBS_SIMPLE && create->cy != kComboFieldHeight)
        SetWindowPos(hwnd, nullptr, 0, 0, create->cx, kComboFieldHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      if (editable) {
        s->field = CreateWindowEx(0, WC_EDIT, TextOf(hwnd).c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 1, 1,
                                  hwnd, static_cast<UINT_PTR>(kComboFieldId), nullptr);
        PlaceField(hwnd, *s);
      }
      return 0;
    }
    case WM_LBUTTONDOWN: {
      if (GetFocus() != hwnd && (s->field == nullptr || GetFocus() != s->field)) SetFocus(hwnd);
      if (Dropped(*s)) {  // headless the press reaches the field itself: it closes the list
        CloseList(hwnd, *s, Ending::Cancel);
        return 0;
      }
      RECT client;
      GetClientRect(hwnd, &client);
      const int side = std::min<int>(static_cast<int>(client.bottom - client.top), kComboFieldHeight);
      if (!editable || GET_X_LPARAM(lParam) >= client.right - side) OpenList(hwnd, *s);
      return 0;
    }
    case WM_KILLFOCUS:
      if (s->field == nullptr || reinterpret_cast<HWND>(wParam) != s->field) CloseList(hwnd, *s, Ending::Cancel);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_DESTROY:
      s->open.reset();
      s->field = nullptr;  // destroyed with the box
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_SYSKEYDOWN:
    case WM_KEYDOWN:
      if (!ComboKey(hwnd, *s, message, wParam)) return DefWindowProc(hwnd, message, wParam, lParam);
      return 0;
    case WM_GETDLGCODE: {
      // The open list takes Enter and Escape from the dialog.
      const auto* msg = reinterpret_cast<const MSG*>(lParam);
      const bool listKey = Dropped(*s) && msg != nullptr && msg->message == WM_KEYDOWN &&
                           (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE);
      // A drop-down list takes characters too: they pick by first letter, not a dialog mnemonic.
      return DLGC_WANTARROWS | DLGC_WANTCHARS | (editable ? DLGC_HASSETSEL : 0) | (listKey ? DLGC_WANTALLKEYS : 0);
    }
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = editable ? "combo" : "combo-list";
      out["items"] = nlohmann::json::array();
      for (const ListItem& i : list.items) out["items"].push_back(i.text);
      out["selected"] = list.current;
      out["dropped"] = Dropped(*s);
      if (Dropped(*s)) {
        out["hot"] = s->open->Hot();
        out["top"] = s->open->Top();
      }
      return TRUE;
    }
    case WM_PAINT:
      PaintComboBox(hwnd, s->field != nullptr ? std::string() : TextOf(hwnd), IsWindowEnabled(hwnd) != FALSE);
      return 0;
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterComboBoxClass() {
  RegisterControlClass(WC_COMBOBOX, StateProc<ComboState, ComboProc>);
  ComboList::Register();
}
}  // namespace detail

}  // namespace win
