// Toolbars with tooltips, and status bars. A toolbar button's click sends WM_COMMAND with its
// command to the parent; its tip is its own text or what the parent answers to TTN_GETDISPINFO,
// shown when the pointer rests on the button.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/TipWindow.h"

namespace win {
namespace {

using namespace detail;

// Runs two control classes whose window procedures receive their own state struct with the
// message. The toolbar keeps its buttons in a vector and finds them by command, by index for
// deletion and by position for the pointer. Mouse and timer messages feed a HoverTip, which calls
// back for a button's text when a tip is due. The status bar keeps a text and a right edge for
// each part, addressed by the part's number.
constexpr std::size_t kMaxButtons = 256;
// Part numbers are read from one byte, 0 to 255, so 256 parts is the most that can be addressed.
constexpr std::size_t kMaxParts = 256;
constexpr int kSeparatorWidth = 8;
constexpr int kMaxButtonSide = 1024;

// Separators are entries too: they count in TB_BUTTONCOUNT and in the index of TB_DELETEBUTTON,
// but Find never returns one. askTip is set when the button was added without a string, and the
// tip is then asked from the parent.
struct Button {
  int command;
  BYTE state;
  BYTE style;
  std::string tip;
  bool askTip;
};

// The tip's callback holds a pointer to this struct, so the tip must go before the state does;
// WM_DESTROY sees to that.
struct ToolbarState : ControlState {
  std::vector<Button> buttons;
  SIZE buttonSize{24, 22};  // each button's; buttons stand left to right from the left edge
  std::unique_ptr<HoverTip> tip;  // made at the first move of the pointer
};

// The first button with the command wins when several share it. The pointer is into the vector, so
// it is good only until a button is added or deleted.
Button* Find(ToolbarState& s, WPARAM command) {
  for (Button& b : s.buttons) {
    if (b.command == static_cast<int>(command) && (b.style & TBSTYLE_SEP) == 0) return &b;
  }
  return nullptr;
}

// The parent answers TTN_GETDISPINFO by the command in idFrom, with lpszText or szText.
std::string TipOf(HWND hwnd, const Button& b) {
  if (!b.askTip) return b.tip;
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return "";
  // Zeroed, so a parent that does not answer leaves both texts empty and the button has no tip.
  NMTTDISPINFO info{};
  info.hdr = NMHDR{hwnd, static_cast<UINT_PTR>(b.command), TTN_GETDISPINFO};
  info.lpszText = nullptr;
  SendMessage(parent, WM_NOTIFY, static_cast<WPARAM>(b.command), reinterpret_cast<LPARAM>(&info));
  if (info.lpszText != nullptr) return info.lpszText;
  // The parent may have filled the field to its last byte, so the end is set before it is read as
  // a string.
  info.szText[sizeof info.szText - 1] = '\0';
  return info.szText;
}

// The command of the button under a client point; none over a separator or past the last button.
std::optional<int> ButtonAt(const ToolbarState& s, POINT p) {
  if (p.y < 0 || p.y >= s.buttonSize.cy) return std::nullopt;
  int left = 0;
  for (const Button& b : s.buttons) {
    // Hidden buttons take no width, so those after them move left.
    if ((b.state & TBSTATE_HIDDEN) != 0) continue;
    const bool separator = (b.style & TBSTYLE_SEP) != 0;
    // Ranges include the left edge but not the right. With 24-pixel buttons, a button, a separator
    // and a button cover 0 to 23, 24 to 31 and 32 to 55: x = 30 gives none, x = 40 the last one's
    // command.
    const int right = left + (separator ? kSeparatorWidth : s.buttonSize.cx);
    if (p.x >= left && p.x < right) return separator ? std::nullopt : std::optional<int>(b.command);
    left = right;
  }
  return std::nullopt;
}

// The pointer over the bar: the tip of the button it rests on.
void TrackTip(HWND hwnd, ToolbarState& s, LPARAM lParam) {
  if ((GetWindowLongPtr(hwnd, GWL_STYLE) & TBSTYLE_TOOLTIPS) == 0) return;
  if (!s.tip) {
    s.tip = std::make_unique<HoverTip>(hwnd, [hwnd, state = &s](int command) {
      // Looked up again when the tip is due, since the button may have been deleted after the
      // pointer came to it; the empty text then shows no tip.
      const Button* b = Find(*state, static_cast<WPARAM>(command));
      return b != nullptr ? TipOf(hwnd, *b) : std::string();
    });
  }
  POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  // Must come before ClientToScreen, which overwrites p with screen coordinates, while ButtonAt
  // needs client ones.
  const std::optional<int> tool = ButtonAt(s, p);
  ClientToScreen(hwnd, &p);
  s.tip->Move(tool, p);
}

LRESULT ToolbarProc(HWND hwnd, ToolbarState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  // In these four messages wParam is no command, so a lookup could hit an unrelated button. Mouse
  // and timer messages do get a lookup, but their cases leave b alone. The cases that use b must
  // handle null.
  Button* b = message == TB_ADDBUTTONS || message == TB_BUTTONCOUNT || message == TB_DELETEBUTTON ||
                      message == TB_SETBUTTONSIZE
                  ? nullptr
                  : Find(*s, wParam);
  switch (message) {
    case TB_BUTTONSTRUCTSIZE:
      return 0;
    case TB_SETBUTTONSIZE:
      // A side of at least 1 keeps the buttons reachable for ButtonAt: a low word of 0 and a high
      // word of 30 give 1 by 30.
      s->buttonSize = SIZE{std::clamp<int>(LOWORD(static_cast<DWORD_PTR>(lParam)), 1, kMaxButtonSide),
                           std::clamp<int>(HIWORD(static_cast<DWORD_PTR>(lParam)), 1, kMaxButtonSide)};
      InvalidateControl(hwnd);
      return TRUE;
    case WM_MOUSEMOVE:
      TrackTip(hwnd, *s, lParam);
      return 0;
    case WM_MOUSELEAVE:
      if (s->tip) s->tip->Leave();
      return 0;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      if (s->tip) s->tip->Press();
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_TIMER:
      // Timer claims just the tip's two timer ids; other timers of the window go to the default
      // procedure.
      if (s->tip && s->tip->Timer(wParam)) return 0;
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_DESTROY:
      // Done while the window still exists, because the tip's destructor stops timers on it.
      s->tip.reset();
      return DefWindowProc(hwnd, message, wParam, lParam);
    case TB_ADDBUTTONS: {
      const auto* add = reinterpret_cast<const TBBUTTON*>(lParam);
      // Either the whole batch is added or none of it. The count is compared with the room left,
      // so a huge wParam cannot overflow a sum: with 250 buttons, 6 more are taken and 7 refused.
      if (add == nullptr || wParam > kMaxButtons - s->buttons.size()) return FALSE;
      for (std::size_t i = 0; i < wParam; ++i) {
        // The string is copied, so the caller's array and texts need not outlive the message.
        s->buttons.push_back(Button{add[i].idCommand, add[i].fsState, add[i].fsStyle,
                                    add[i].iString != nullptr ? add[i].iString : "", add[i].iString == nullptr});
      }
      InvalidateControl(hwnd);
      return TRUE;
    }
    case TB_BUTTONCOUNT:
      return static_cast<LRESULT>(s->buttons.size());
    case TB_DELETEBUTTON:  // wParam: the button's index
      if (wParam >= s->buttons.size()) return FALSE;
      s->buttons.erase(s->buttons.begin() + static_cast<std::ptrdiff_t>(wParam));
      InvalidateControl(hwnd);
      return TRUE;
    case TB_ENABLEBUTTON:
    case TB_CHECKBUTTON: {
      if (b == nullptr) return FALSE;
      const BYTE bit = message == TB_ENABLEBUTTON ? TBSTATE_ENABLED : TBSTATE_CHECKED;
      // The low word of lParam switches the one bit on or off, and the other state bits stay as
      // they were.
      b->state = static_cast<BYTE>(LOWORD(static_cast<DWORD_PTR>(lParam)) != 0 ? b->state | bit : b->state & ~bit);
      InvalidateControl(hwnd);
      return TRUE;
    }
    case TB_ISBUTTONENABLED:
      return b != nullptr && (b->state & TBSTATE_ENABLED) != 0;
    case TB_ISBUTTONCHECKED:
      return b != nullptr && (b->state & TBSTATE_CHECKED) != 0;
    case TB_SETSTATE:
      if (b == nullptr) return FALSE;
      // Replaces the whole state byte, the hidden bit included, so this can shift the buttons that
      // follow.
      b->state = static_cast<BYTE>(lParam);
      InvalidateControl(hwnd);
      return TRUE;
    case TB_GETSTATE:
      // -1 tells an unknown command from a button whose state is 0.
      return b != nullptr ? b->state : -1;
    case kToolbarGetTip:
      return b != nullptr ? CopyOut(TipOf(hwnd, *b), reinterpret_cast<char*>(lParam), 80) : 0;
    case kAutoClick: {
      if (b == nullptr || (b->state & TBSTATE_ENABLED) == 0 || (b->state & TBSTATE_HIDDEN) != 0) return FALSE;
      // Toggled before the parent is told, so its WM_COMMAND handler already reads the new check
      // state.
      if ((b->style & TBSTYLE_CHECK) != 0) b->state ^= TBSTATE_CHECKED;
      HWND parent = GetParent(hwnd);
      if (parent != nullptr) {
        // Sent, not posted, so the parent has handled the command when this returns. Its handler
        // may change the buttons, so b is not used afterwards.
        SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(b->command), BN_CLICKED),
                    reinterpret_cast<LPARAM>(hwnd));
      }
      return TRUE;
    }
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "toolbar";
      out["buttons"] = nlohmann::json::array();
      for (const Button& button : s->buttons) {
        if ((button.style & TBSTYLE_SEP) != 0) continue;
        out["buttons"].push_back({{"command", button.command},
                                  {"enabled", (button.state & TBSTATE_ENABLED) != 0},
                                  {"checked", (button.state & TBSTATE_CHECKED) != 0},
                                  {"tip", TipOf(hwnd, button)}});
      }
      out["tipShown"] = s->tip ? s->tip->ShownText() : std::string();  // the tip on the screen now
      return TRUE;
    }
    case WM_PAINT: {
      std::string text;
      for (const Button& button : s->buttons) text += (button.style & TBSTYLE_SEP) != 0 ? " | " : " [] ";
      PaintBox(hwnd, text, true);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// texts and rights keep the same length, at least one part; both start with a single part, whose
// right edge of -1 means the bar's own right end.
struct StatusState : ControlState {
  std::vector<std::string> texts{std::string()};
  std::vector<int> rights{-1};
  bool simple = false;
};

LRESULT StatusProc(HWND hwnd, StatusState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  // A wParam of 0x0201 addresses part 1.
  const std::size_t part = wParam & 0xFF;  // the high bits carry drawing flags
  switch (message) {
    case SB_SETPARTS: {
      const auto* rights = reinterpret_cast<const int*>(lParam);
      // Zero parts are refused, so part 0 exists for as long as the bar does.
      if (rights == nullptr || wParam == 0 || wParam > kMaxParts) return FALSE;
      s->rights.assign(rights, rights + wParam);
      // Parts that remain keep their texts, new ones start empty and those cut off lose theirs.
      s->texts.resize(wParam);
      InvalidateControl(hwnd);
      return TRUE;
    }
    case SB_GETPARTS: {
      auto* rights = reinterpret_cast<int*>(lParam);
      // A null array is allowed and asks for the count alone. The result is the full number of
      // parts even when fewer were copied.
      for (std::size_t i = 0; rights != nullptr && i < std::min<std::size_t>(wParam, s->rights.size()); ++i) {
        rights[i] = s->rights[i];
      }
      return static_cast<LRESULT>(s->rights.size());
    }
    case SB_SETTEXT:
      if (part >= s->texts.size()) return FALSE;
      s->texts[part] = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      // Part 0 doubles as the window's text, so both are set together.
      if (part == 0) DefWindowProc(hwnd, WM_SETTEXT, 0, lParam);
      InvalidateControl(hwnd);
      return TRUE;
    case SB_GETTEXT:
      return part < s->texts.size() ? CopyOut(s->texts[part], reinterpret_cast<char*>(lParam), 0x7FFFFFFF) : 0;
    case SB_GETTEXTLENGTH:
      return part < s->texts.size() ? static_cast<LRESULT>(s->texts[part].size()) : 0;
    case SB_SIMPLE:
      s->simple = wParam != 0;
      return TRUE;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "status";
      out["parts"] = s->texts;
      return TRUE;
    }
    case WM_PAINT: {
      std::string text;
      for (const std::string& t : s->texts) text += t + " | ";
      PaintBox(hwnd, text, true);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterToolbarClasses() {
  // StateProc ties each class to its state type and procedure, so the pair named here must match.
  RegisterControlClass(TOOLBARCLASSNAME, StateProc<ToolbarState, ToolbarProc>);
  RegisterControlClass(STATUSCLASSNAME, StateProc<StatusState, StatusProc>);
}
}  // namespace detail

}  // namespace win
