// Buttons: push, default and owner-drawn buttons, check boxes (two and three states), radio
// buttons with their group, group boxes. A click notifies the parent with BN_CLICKED.
#include <vector>

#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

using namespace detail;

// Implements the window procedure of the button class. ButtonProc creates a ButtonState at
// WM_NCCREATE and frees it at WM_NCDESTROY, and the cases between rely on it. The mouse, the space
// bar, BM_CLICK and kAutoClick lead to Click, which updates the check mark by the button's type
// and then tells the parent. The type is read from the window style each time, so BM_SETSTYLE
// takes effect at once.
struct ButtonState : ControlState {
  UINT check = BST_UNCHECKED;
  bool pushed = false;
};

DWORD TypeOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)) & BS_TYPEMASK; }

bool IsRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// The auto radio buttons of hwnd's group: from the WS_GROUP sibling at or before it up to the next.
std::vector<HWND> RadioGroup(HWND hwnd) {
  std::vector<HWND> siblings;
  for (HWND h = GetWindow(GetParent(hwnd), GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
    siblings.push_back(h);
  }
  std::size_t self = 0;
  while (self < siblings.size() && siblings[self] != hwnd) ++self;
  // Walks back to the nearest sibling with WS_GROUP, or to the first sibling when none has it.
  // With A (WS_GROUP), B, C, D (WS_GROUP) and C clicked, first stops at A.
  std::size_t first = self;
  while (first > 0 && (GetWindowLongPtr(siblings[first], GWL_STYLE) & WS_GROUP) == 0) --first;
  std::vector<HWND> group;
  for (std::size_t i = first; i < siblings.size(); ++i) {
    // The i > first test lets the group's own opening WS_GROUP pass; the next one ends the group,
    // so D above is left out.
    if (i > first && (GetWindowLongPtr(siblings[i], GWL_STYLE) & WS_GROUP) != 0) break;
    if (ClassOf(siblings[i]) == WC_BUTTON && TypeOf(siblings[i]) == BS_AUTORADIOBUTTON) group.push_back(siblings[i]);
  }
  return group;
}

void Click(HWND hwnd) {
  // Checked here rather than in the message cases, so BM_CLICK and kAutoClick are ignored on a
  // disabled button too.
  if (!IsWindowEnabled(hwnd)) return;
  ButtonState* s = StateOf<ButtonState>(hwnd);
  switch (TypeOf(hwnd)) {
    case BS_AUTOCHECKBOX:
      s->check = s->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
      break;
    case BS_AUTO3STATE:
      // Cycles 0, 1, 2 and back to 0: unchecked, checked, indeterminate.
      s->check = (s->check + 1) % 3;
      break;
    case BS_AUTORADIOBUTTON:
      for (HWND other : RadioGroup(hwnd)) {
        // BM_SETCHECK stores and repaints without notifying, so the parent hears one BN_CLICKED
        // for the whole group.
        if (other != hwnd) SendMessage(other, BM_SETCHECK, BST_UNCHECKED, 0);
      }
      s->check = BST_CHECKED;
      break;
    default:
      break;
  }
  InvalidateControl(hwnd);
  // Comes last so that a parent asking BM_GETCHECK in its handler gets the new mark. The state is
  // not touched afterwards, since the handler may destroy the button.
  NotifyCommand(hwnd, BN_CLICKED);
}

LRESULT ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      CreateState<ButtonState>(hwnd);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      FreeState(hwnd);
      return 0;
    case BM_GETCHECK:
      return StateOf<ButtonState>(hwnd)->check;
    case BM_SETCHECK:
      // An out-of-range value becomes unchecked, which keeps check within 0 to 2.
      StateOf<ButtonState>(hwnd)->check = static_cast<UINT>(wParam) <= BST_INDETERMINATE ? static_cast<UINT>(wParam) : 0;
      InvalidateControl(hwnd);
      return 0;
    case BM_GETSTATE: {
      ButtonState* s = StateOf<ButtonState>(hwnd);
      return s->check | (s->pushed ? BST_PUSHED : 0);
    }
    case BM_SETSTATE:
      StateOf<ButtonState>(hwnd)->pushed = wParam != 0;
      InvalidateControl(hwnd);
      return 0;
    case BM_SETSTYLE: {
      const DWORD style = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE));
      // Replaces the type bits only; WS_GROUP, WS_VISIBLE and the other style bits survive.
      SetWindowLongPtr(hwnd, GWL_STYLE, static_cast<LONG_PTR>((style & ~BS_TYPEMASK) | (wParam & BS_TYPEMASK)));
      InvalidateControl(hwnd);
      return 0;
    }
    case BM_CLICK:
    case kAutoClick:
      Click(hwnd);
      return 0;
    case WM_LBUTTONDOWN:
      StateOf<ButtonState>(hwnd)->pushed = true;
      SetFocus(hwnd);
      InvalidateControl(hwnd);
      return 0;
    case WM_LBUTTONUP: {
      ButtonState* s = StateOf<ButtonState>(hwnd);
      if (!s->pushed) return 0;
      // Cleared before Click, so the parent's handler no longer sees BST_PUSHED.
      s->pushed = false;
      RECT client;
      GetClientRect(hwnd, &client);
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      // Releasing outside the client area cancels the click. The right and bottom edges are
      // exclusive: a width of 80 accepts x from 0 to 79.
      if (x >= 0 && y >= 0 && x < client.right && y < client.bottom) Click(hwnd);
      return 0;
    }
    case WM_KEYUP:
      if (wParam == ' ') Click(hwnd);
      return 0;
    case WM_GETDLGCODE: {
      const DWORD type = TypeOf(hwnd);
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    }
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      const DWORD type = TypeOf(hwnd);
      // Indexed by the type value itself. BS_TYPEMASK leaves 0 to 15, hence sixteen entries;
      // BS_AUTORADIOBUTTON, 9, gives "radio".
      static const char* const kKinds[] = {"push", "default", "check", "check", "radio", "check3", "check3",
                                           "group", "push", "radio", "push", "owner-drawn", "push", "push",
                                           "push", "push"};
      out["kind"] = kKinds[type];
      if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON && type != BS_GROUPBOX && type != BS_OWNERDRAW) {
        out["checked"] = StateOf<ButtonState>(hwnd)->check;
      }
      return TRUE;
    }
    case WM_PAINT:
      PaintButton(hwnd, TypeOf(hwnd), StateOf<ButtonState>(hwnd)->check, StateOf<ButtonState>(hwnd)->pushed);
      return 0;
    case WM_SETTEXT:
      return SetTextAndRepaint(hwnd, wParam, lParam);
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterButtonClass() { RegisterControlClass(WC_BUTTON, ButtonProc); }
}  // namespace detail

}  // namespace win
