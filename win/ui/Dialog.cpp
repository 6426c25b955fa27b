// Dialogs from templates: creation of the dialog and its controls in dialog units, the dialog
// procedure's protocol, the modal loop, keyboard navigation, and the item helpers.
#include "win/ui/Dialog.h"
#include "win/ui/WindowPlace.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/display/Cursor.h"
#include "win/display/Keys.h"
#include "win/ui/Automation.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Errors.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

using namespace detail;

// Byte offset of the DialogState pointer in the window's extra bytes. It must stay clear of the
// DWLP_ slots, and RegisterDialogClass sizes the extra bytes from it.
constexpr int kStateSlot = 24;
constexpr int kBaseX = 6;  // the dialog font's average character cell at 96 DPI
constexpr int kBaseY = 13;

// One per dialog window, made in WM_NCCREATE and deleted in WM_NCDESTROY, so a pointer to it is
// good only while the window exists. ended and result are atomic and can be read while another
// thread sets them.
struct DialogState {
  std::atomic<bool> ended{false};
  std::atomic<LONG_PTR> result{0};
  int defId = IDOK;
  // Set when Tab moves the focus, and used when the dialog itself gets it. The window may be gone
  // by then, hence the IsWindow test there.
  HWND lastFocus = nullptr;
};

// The class is checked first, because the same offset in a window of another class would not hold
// a DialogState.
DialogState* StateOfDialog(HWND hwnd) {
  if (ClassOf(hwnd) != kDialogClass) return nullptr;
  return reinterpret_cast<DialogState*>(GetWindowLongPtr(hwnd, kStateSlot));
}

// A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
// height, rounded to the nearest pixel: 50 across gives 302 / 4 = 75, and 14 down gives 186 / 8 =
// 23.
int ToPixelsX(int units) { return (units * kBaseX + 2) / 4; }
int ToPixelsY(int units) { return (units * kBaseY + 4) / 8; }

// What a dialog procedure's non-zero answer means for these messages: the result itself.
bool ReturnsDirectly(UINT message) {
  return message == WM_INITDIALOG || (message >= WM_CTLCOLOREDIT && message <= WM_CTLCOLORSTATIC) ||
         message == WM_CTLCOLORSTATIC;
}

LRESULT DialogWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
    // The creation parameter is the dialog procedure itself. It is stored before any call to it,
    // so the procedure does not see WM_NCCREATE.
    SetWindowLongPtr(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    SetWindowLongPtr(hwnd, kStateSlot, reinterpret_cast<LONG_PTR>(new DialogState));
    return DefWindowProc(hwnd, message, wParam, lParam);
  }
  auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtr(hwnd, DWLP_DLGPROC));
  LRESULT answer = 0;
  if (proc != nullptr) {
    // Cleared so that the result of an earlier message is not returned for this one. A message
    // sent to the dialog from inside the procedure clears it too, so a procedure should set it
    // last.
    SetWindowLongPtr(hwnd, DWLP_MSGRESULT, 0);
    answer = proc(hwnd, message, wParam, lParam);
  }
  // The procedure has seen the message by now. The slot is set to 0 as the state is deleted, so
  // later lookups find null.
  if (message == WM_NCDESTROY) {
    delete reinterpret_cast<DialogState*>(SetWindowLongPtr(hwnd, kStateSlot, 0));
    return 0;
  }
  // A non-zero answer means handled, and the result is then taken from DWLP_MSGRESULT, except for
  // the messages that return it directly. Zero passes the message on to DefDlgProc.
  if (answer != 0) return ReturnsDirectly(message) ? answer : GetWindowLongPtr(hwnd, DWLP_MSGRESULT);
  return DefDlgProc(hwnd, message, wParam, lParam);
}

HWND FirstTabItem(HWND dialog) { return GetNextDlgTabItem(dialog, nullptr, FALSE); }

// Only the two types that can trade the default look count; check boxes and owner-drawn buttons do
// not.
bool IsPushButton(HWND hwnd) {
  if (ClassOf(hwnd) != WC_BUTTON) return false;
  const DWORD type = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

void StartAutomationIfAsked() {
  const char* asked = std::getenv("HALVEK_AUTOMATION");
  if (asked != nullptr && std::string(asked) == "1") StartAutomation();
}

}  // namespace

LRESULT DefDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogState* state = StateOfDialog(dialog);
  switch (message) {
    case WM_CLOSE:
      // Closing is treated as pressing Cancel. The dialog is not destroyed here; its procedure
      // decides that on the command. Without a Cancel button lParam is 0.
      SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
      return 0;
    case DM_GETDEFID:
      return state != nullptr ? MAKELPARAM(state->defId, static_cast<int>(DC_HASDEFID)) : 0;
    case DM_SETDEFID:
      if (state == nullptr) return FALSE;
      // The old button is found through defId, so it must lose the default look before defId
      // changes.
      if (HWND old = GetDlgItem(dialog, state->defId); old != nullptr && IsPushButton(old)) {
        SendMessage(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      }
      state->defId = static_cast<int>(wParam);
      if (HWND now = GetDlgItem(dialog, state->defId); now != nullptr && IsPushButton(now)) {
        SendMessage(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      }
      return TRUE;
    case WM_NEXTDLGCTL: {
      // With lParam set, wParam is the window to go to; otherwise it is the direction, non-zero
      // for backwards.
      HWND next = lParam != 0 ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(dialog, GetFocus(), wParam != 0);
      if (next != nullptr) SetFocus(next);
      return 0;
    }
    case WM_SETFOCUS: {
      // The dialog does not keep the focus: it goes back to the control last reached with Tab, or
      // else to the first tab stop.
      HWND target = state != nullptr && IsWindow(state->lastFocus) ? state->lastFocus : FirstTabItem(dialog);
      if (target != nullptr) SetFocus(target);
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      // Zero means no brush, so the control falls back to its own ground.
      return 0;
    default:
      return DefWindowProc(dialog, message, wParam, lParam);
  }
}

HWND CreateDialogIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param) {
  RegisterControlClasses();
  StartAutomationIfAsked();
  const std::string caption(Localized(dialog.caption));
  // WS_VISIBLE is held back so that the window is not seen before its controls exist and
  // WM_INITDIALOG has run; ShowWindow at the end makes up for it.
  HWND hwnd = CreateWindowEx(dialog.exStyle, kDialogClass, caption.c_str(), dialog.style & ~WS_VISIBLE,
                             ToPixelsX(dialog.x), ToPixelsY(dialog.y), ToPixelsX(dialog.cx), ToPixelsY(dialog.cy),
                             owner, 0, reinterpret_cast<void*>(proc));
  if (hwnd == nullptr) return nullptr;
  DialogState* state = StateOfDialog(hwnd);
  for (const DialogItemTemplate& item : dialog.items) {
    const std::string className(item.className);
    const std::string text(Localized(item.text));
    HWND control = CreateWindowEx(item.exStyle, className.c_str(), text.c_str(), item.style | WS_CHILD,
                                  ToPixelsX(item.x), ToPixelsY(item.y), ToPixelsX(item.cx), ToPixelsY(item.cy), hwnd,
                                  static_cast<UINT_PTR>(item.id), nullptr);
    // One control that cannot be created gives up the whole dialog. The error is set after
    // DestroyWindow, so nothing done during destruction can replace it.
    if (control == nullptr) {
      DestroyWindow(hwnd);
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // If several buttons carry the default style, the last one in the template wins.
    if (className == WC_BUTTON && (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) state->defId = item.id;
  }
  // Centred before WM_INITDIALOG, which may place it elsewhere.
  if ((dialog.style & DS_CENTER) != 0 && (dialog.style & WS_CHILD) == 0) CentreWindow(hwnd, owner);
  HWND first = FirstTabItem(hwnd);
  // A non-zero answer lets the first tab stop have the focus; zero leaves it where the procedure
  // put it. The procedure may also have destroyed windows, so they are checked again from here on.
  if (SendMessage(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) != 0 && first != nullptr &&
      IsWindow(first)) {
    SetFocus(first);
  }
  if (IsWindow(hwnd) && (dialog.style & WS_VISIBLE) != 0) ShowWindow(hwnd, SW_SHOW);
  return IsWindow(hwnd) ? hwnd : nullptr;
}

HWND CreateDialogParam(HINSTANCE module, UINT id, HWND owner, DLGPROC proc, LPARAM param) {
  const DialogTemplate* dialog = module != nullptr ? module->FindDialog(id) : nullptr;
  if (dialog == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return CreateDialogIndirectParam(*dialog, owner, proc, param);
}

INT_PTR DialogBoxIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param) {
  DialogTemplate hidden = dialog;
  hidden.style &= ~WS_VISIBLE;  // shown once WM_INITDIALOG is done and the owner disabled
  HWND hwnd = CreateDialogIndirectParam(hidden, owner, proc, param);
  // -1 tells a failed creation apart from a dialog that ended with 0.
  if (hwnd == nullptr) return -1;
  DialogState* state = StateOfDialog(hwnd);
  // An owner that was already disabled is left so afterwards, which keeps nested dialogs from
  // enabling a window that an outer one holds disabled.
  const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  // A dialog ended during WM_INITDIALOG is not shown, and the loop below has nothing to wait for.
  if (!state->ended) ShowWindow(hwnd, SW_SHOW);
  // IsWindow is tested first because the state is deleted with the window.
  RunModalLoop([hwnd, state] { return !IsWindow(hwnd) || state->ended.load(); },
               [hwnd](MSG& msg) { return IsDialogMessage(hwnd, &msg) != FALSE; });
  // Read before DestroyWindow frees the state. A window destroyed without EndDialog gives 0.
  const INT_PTR result = IsWindow(hwnd) && state->ended ? state->result.load() : 0;
  // The owner is enabled before the dialog goes, so that activation can return to it; while
  // disabled it would be passed over.
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  return result;
}

INT_PTR DialogBoxParam(HINSTANCE module, UINT id, HWND owner, DLGPROC proc, LPARAM param) {
  const DialogTemplate* dialog = module != nullptr ? module->FindDialog(id) : nullptr;
  if (dialog == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return DialogBoxIndirectParam(*dialog, owner, proc, param);
}

// Only marks the dialog as ended. DialogBoxIndirectParam destroys the window once its loop has
// seen the mark.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  DialogState* state = StateOfDialog(dialog);
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The result is stored before the flag, so whoever sees ended set also reads the final result.
  state->result = result;
  state->ended = true;
  PostMessage(dialog, WM_NULL, 0, 0);  // wakes the modal loop to see it
  return TRUE;
}

namespace {

// The tab stops of a dialog in order; the visible dialogs inside it (a sheet's pages) add theirs
// where they stand. at: the place of control among them, or of the stop after it.
void CollectStops(HWND parent, HWND control, std::vector<HWND>& stops, std::size_t& at, bool& found) {
  for (HWND h = GetWindow(parent, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
    const auto style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    // The place is noted before the test for hidden and disabled windows, so navigation can also
    // start from a label or a disabled control.
    if (h == control) {
      at = stops.size();
      found = true;
    }
    if ((style & WS_VISIBLE) == 0 || (style & WS_DISABLED) != 0) continue;
    if (ClassOf(h) == kDialogClass) {
      CollectStops(h, control, stops, at, found);
    } else if ((style & WS_TABSTOP) != 0) {
      if (h == control) at = stops.size();
      stops.push_back(h);
    }
  }
}

// The character after the text's '&' mark, lower-cased; 0 without one.
char Mnemonic(const std::string& text) {
  // A doubled '&' stands for the character itself and is passed over whole, so "A && &B" gives
  // 'b'. An '&' at the very end marks nothing.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    ++i;
  }
  return 0;
}

// Unlike CollectStops this keeps disabled items and ones without a tab stop, since labels must be
// found too.
void CollectItems(HWND parent, std::vector<HWND>& items) {
  for (HWND h = GetWindow(parent, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
    const auto style = static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
    if ((style & WS_VISIBLE) == 0) continue;
    if (ClassOf(h) == kDialogClass) CollectItems(h, items);
    else items.push_back(h);
  }
}

// Alt and a letter, or the letter alone where the focus takes no characters: the item marked with
// it, from the one after the focus on. A button is pressed; a label or group box gives the focus
// to the next tab stop after it.
bool PressMnemonic(HWND dialog, unsigned code) {
  // Zero has to be turned away, because Mnemonic returns 0 for texts without a mark and they would
  // all match.
  if (code == 0 || code > 0x7F) return false;
  const char wanted = static_cast<char>(std::tolower(static_cast<int>(code)));
  std::vector<HWND> items;
  CollectItems(dialog, items);
  const HWND focus = GetFocus();
  std::size_t start = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == focus) start = i + 1;
  for (std::size_t n = 0; n < items.size(); ++n) {
    // Wraps round the list: with 5 items and the focus on index 3 the order is 4, 0, 1, 2, 3.
    // Pressing a letter again can so reach the next item that shares it.
    const HWND item = items[(start + n) % items.size()];
    const auto style = static_cast<DWORD>(GetWindowLongPtr(item, GWL_STYLE));
    const std::string kind = ClassOf(item);
    if ((kind != WC_STATIC && kind != WC_BUTTON) || Mnemonic(TextOf(item)) != wanted) continue;
    if (kind == WC_STATIC && (style & SS_NOPREFIX) != 0) continue;
    const DWORD type = style & BS_TYPEMASK;
    if (kind == WC_STATIC || type == BS_GROUPBOX) {
      HWND next = GetNextDlgTabItem(dialog, item, FALSE);
      if (next != nullptr) {
        SetFocus(next);
        if ((SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessage(next, EM_SETSEL, 0, -1);
      }
      return true;
    }
    // A disabled button does not use up the key; the search goes on to another item with the same
    // letter.
    if (!IsWindowEnabled(item)) continue;
    // Check boxes and radio buttons take the focus before the click, while push and owner-drawn
    // buttons are clicked with the focus left where it is.
    if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON && type != BS_OWNERDRAW) SetFocus(item);
    SendMessage(item, BM_CLICK, 0, 0);
    return true;
  }
  return false;
}

// Shift as the thread's key messages left it, or as the dialog saw it go by.
thread_local bool shiftSeen = false;
bool ShiftDown() {
  BYTE keys[256];
  // Either source is enough. In the key state the high bit, 0x80, means the key is down.
  return shiftSeen || (GetKeyboardState(keys) && (keys[VK_SHIFT] & 0x80) != 0);
}

}  // namespace

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  // A control's own child (a combo box's field) stands for the control.
  while (control != nullptr && GetParent(control) != nullptr && GetParent(control) != dialog &&
         ClassOf(GetParent(control)) != kDialogClass && IsChild(dialog, GetParent(control)))
    control = GetParent(control);
  std::vector<HWND> stops;
  std::size_t at = 0;
  bool found = false;
  CollectStops(dialog, control, stops, at, found);
  if (stops.empty()) return nullptr;
  // A null control, or one that was not met on the walk, starts from the near end: the first stop,
  // or the last one when going backwards.
  if (!found) return previous ? stops.back() : stops.front();
  const bool controlIsStop = at < stops.size() && stops[at] == control;
  // With stops A, B, C and the control B, at is 1, so previous gives A and next gives C. For a
  // label between A and B, at is also 1 but is no stop of its own, so next gives B. Both
  // directions wrap.
  if (previous) return stops[(at + stops.size() - 1) % stops.size()];
  return stops[(controlIsStop ? at + 1 : at) % stops.size()];
}

BOOL IsDialogMessage(HWND dialog, MSG* msg) {
  // FALSE leaves the message to the caller's loop. TRUE means it is finished with, dispatch
  // included, so the caller must not dispatch it again.
  if (msg == nullptr || dialog == nullptr || (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))) return FALSE;
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) && msg->wParam == VK_SHIFT)
    shiftSeen = msg->message == WM_KEYDOWN;
  if (msg->message == WM_SYSCHAR && PressMnemonic(dialog, static_cast<unsigned>(msg->wParam))) return TRUE;
  if (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) {
    // The control says which keys it wants for itself, and this message is passed along so that
    // the answer can depend on it.
    const LRESULT code = SendMessage(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    const bool wantsAll = (code & DLGC_WANTALLKEYS) != 0;
    const WPARAM key = msg->wParam;
    if (msg->message == WM_CHAR) {
      if ((key == '\t' && (code & DLGC_WANTTAB) == 0 && !wantsAll) || ((key == '\r' || key == 0x1B) && !wantsAll)) {
        return TRUE;  // the key's WM_KEYDOWN did the work
      }
      // The space is excluded, so it still reaches a focused button.
      if ((code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS)) == 0 && key > 0x20 &&
          PressMnemonic(dialog, static_cast<unsigned>(key))) {
        return TRUE;
      }
    } else if (key == VK_TAB && (code & DLGC_WANTTAB) == 0 && !wantsAll) {
      if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), ShiftDown() ? TRUE : FALSE)) {
        SetFocus(next);
        if ((SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessage(next, EM_SETSEL, 0, -1);
        if (DialogState* state = StateOfDialog(dialog)) state->lastFocus = next;
      }
      return TRUE;
    } else if (key == VK_RETURN && !wantsAll) {
      HWND focus = GetFocus();
      // The id is asked for by message, so a dialog procedure can give its own answer; LOWORD
      // takes off the DC_HASDEFID part.
      int id = LOWORD(static_cast<DWORD_PTR>(SendMessage(dialog, DM_GETDEFID, 0, 0)));
      // A focused push button takes Enter ahead of the default one.
      if (focus != nullptr && IsChild(dialog, focus) && IsPushButton(focus)) id = GetDlgCtrlID(focus);
      HWND button = GetDlgItem(dialog, id);
      // A disabled button swallows the key. If no control has the id, the command is still sent,
      // with lParam 0.
      if (button == nullptr || IsWindowEnabled(button)) {
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(button));
      }
      return TRUE;
    } else if (key == VK_ESCAPE && !wantsAll) {
      SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
      return TRUE;
    }
  }
  TranslateMessage(msg);
  DispatchMessage(msg);
  return TRUE;
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr ? SetWindowText(item, text) : FALSE;
}

UINT GetDlgItemText(HWND dialog, int id, char* buffer, int size) {
  HWND item = GetDlgItem(dialog, id);
  if (item == nullptr) {
    // A missing item leaves an empty string, so the caller can read the buffer either way.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(SendMessage(item, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  // The same bits read two ways: 0xFFFFFFFF becomes "-1" when signed and "4294967295" when not.
  const std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, text.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  char buffer[32];
  GetDlgItemText(dialog, id, buffer, sizeof buffer);
  // Set to FALSE first, so every early return reports failure; the returned 0 alone could also be
  // a number.
  if (translated != nullptr) *translated = FALSE;
  const char* p = buffer;
  while (*p == ' ') ++p;
  bool negative = false;
  if (isSigned && *p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') return 0;
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    // Tested after each digit, so value is at most 0xFFFFFFFF before the next step and the 64-bit
    // product cannot overflow.
    if (value > 0xFFFFFFFFull) return 0;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return 0;
  // The negative side reaches one further: -2147483648 is accepted and 2147483648 is refused.
  if (isSigned && value > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (translated != nullptr) *translated = TRUE;
  // Negated in 64 bits, where 0x80000000 has a negative too; -5 comes back as 0xFFFFFFFB.
  return negative ? static_cast<UINT>(-static_cast<std::int64_t>(value)) : static_cast<UINT>(value);
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr ? SendMessage(item, message, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT state) {
  HWND item = GetDlgItem(dialog, id);
  if (item == nullptr) return FALSE;
  SendMessage(item, BM_SETCHECK, state, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr ? static_cast<UINT>(SendMessage(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
  // Tested before any button changes, so a bad call leaves the group as it was.
  if (first > last || check < first || check > last) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (int id = first; id <= last; ++id) {
    // Ids in the range without a control are passed over, so the numbering may have gaps.
    if (HWND item = GetDlgItem(dialog, id)) SendMessage(item, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

// Converts in place, each edge on its own. The point 4, 8 becomes 6, 13, one average character
// cell.
BOOL MapDialogRect(HWND dialog, RECT* rect) {
  if (rect == nullptr || !IsWindow(dialog)) return FALSE;
  *rect = RECT{ToPixelsX(rect->left), ToPixelsY(rect->top), ToPixelsX(rect->right), ToPixelsY(rect->bottom)};
  return TRUE;
}

namespace detail {
// Also false once the window is gone, so a caller that waits for the end has to test IsWindow as
// well.
bool IsDialogEnded(HWND dialog) {
  DialogState* state = StateOfDialog(dialog);
  return state != nullptr && state->ended.load();
}

// 0 can mean not ended, no dialog or a real result; IsDialogEnded tells them apart.
INT_PTR DialogResult(HWND dialog) {
  DialogState* state = StateOfDialog(dialog);
  return state != nullptr ? state->result.load() : 0;
}

void RegisterDialogClass() {
  WNDCLASS wc;
  wc.lpfnWndProc = DialogWndProc;
  // Room up to the state slot and one pointer in it; with less, the state could not be stored.
  wc.cbWndExtra = kStateSlot + static_cast<int>(sizeof(LONG_PTR));
  wc.lpszClassName = kDialogClass;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  RegisterClass(wc);
}
}  // namespace detail

}  // namespace win
