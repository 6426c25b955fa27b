// The message box as a modal window on the display: icon by type, wrapped text, the type's buttons
// with the default one focused, Enter, Escape, Tab and mnemonics, centred on its owner or the
// monitor, the owner disabled while it is up. Automation sees it among its boxes and may answer it.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "win/display/Monitors.h"
#include "win/display/X11Presenter.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Font.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/res/Strings.h"
#include "win/sys/Sessions.h"
#include "win/ui/Attention.h"
#include "win/ui/AutomationRequests.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowPlace.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kMaxTextWidth = 420;
constexpr int kMinTextWidth = 120;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 7;
constexpr int kBandHeight = kButtonHeight + 2 * 11;  // the grey strip that holds the buttons
constexpr int kTextId = 0xFFFF;
constexpr UINT kAutomationAnswer = WM_APP + 0x3B0;  // wParam: the answer automation gave

enum class Icon { None, Error, Question, Warning, Information };

Icon IconOf(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: return Icon::Error;
    case MB_ICONQUESTION: return Icon::Question;
    case MB_ICONWARNING: return Icon::Warning;
    case MB_ICONINFORMATION: return Icon::Information;
    default: return Icon::None;
  }
}

const char* ButtonText(int id) {
  const bool spanish = GetUiLanguage() == UiLanguage::Spanish;
  switch (id) {
    case IDOK: return spanish ? "Aceptar" : "OK";
    case IDCANCEL: return spanish ? "Cancelar" : "Cancel";
    case IDABORT: return spanish ? "&Anular" : "&Abort";
    case IDRETRY: return spanish ? "&Reintentar" : "&Retry";
    case IDIGNORE: return spanish ? "&Omitir" : "&Ignore";
    case IDYES: return spanish ? "&S\xC3\xAD" : "&Yes";
    case IDNO: return "&No";
    case IDTRYAGAIN: return spanish ? "&Volver a intentarlo" : "&Try Again";
    case IDCONTINUE: return spanish ? "&Continuar" : "&Continue";
    default: return "";
  }
}

// The letter after '&' in a button's text, lower case; 0 when none (or not ASCII).
char Mnemonic(const char* text) {
  for (const char* p = text; *p != '\0' && p[1] != '\0'; ++p)
    if (*p == '&' && p[1] != '&') return static_cast<char>(std::tolower(static_cast<unsigned char>(p[1])));
  return 0;
}

struct BoxState {
  const MessageBoxRecord* record;
  std::vector<int> buttons;
  int defaultAnswer;
  Icon icon;
  RECT text;                // in client coordinates
  std::vector<RECT> places;  // of the buttons
  SIZE client;
};

SIZE Extent(HDC hdc, const std::string& text) {
  SIZE size{0, 0};
  GetTextExtentPoint32(hdc, text.c_str(), static_cast<int>(text.size()), &size);
  return size;
}

// Places the text, the icon and the buttons in the controls' default font.
void Layout(BoxState& s) {
  const HDC hdc = CreateCompatibleDC(nullptr);
  int widest = 0;
  for (std::size_t start = 0; start <= s.record->text.size();) {
    std::size_t end = s.record->text.find('\n', start);
    if (end == std::string::npos) end = s.record->text.size();
    widest = std::max<int>(widest, Extent(hdc, s.record->text.substr(start, end - start)).cx);
    start = end + 1;
  }
  const int textWidth = std::clamp(widest + 2, kMinTextWidth, kMaxTextWidth);
  RECT measured{0, 0, textWidth, 0};
  DrawText(hdc, s.record->text.c_str(), -1, &measured, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  const int textHeight = std::max<int>(measured.bottom, 16);
  std::vector<int> widths;
  int buttonsWidth = 0;
  for (int id : s.buttons) {
    widths.push_back(std::max<int>(kButtonWidth, Extent(hdc, ButtonText(id)).cx + 20));
    buttonsWidth += widths.back() + (widths.size() > 1 ? kButtonGap : 0);
  }
  DeleteDC(hdc);
  const int textLeft = kMargin + (s.icon != Icon::None ? kIconSize + kMargin : 0);
  const int upper = std::max(textHeight, s.icon != Icon::None ? kIconSize : 0) + 2 * kMargin + 6;
  const int textTop = kMargin + 3 + std::max(0, (s.icon != Icon::None ? kIconSize - textHeight : 0) / 2);
  s.client.cx = std::max(textLeft + textWidth + kMargin + 8, buttonsWidth + 2 * kMargin);
  s.client.cy = upper + kBandHeight;
  s.text = RECT{textLeft, textTop, textLeft + textWidth, textTop + textHeight};
  int x = s.client.cx - kMargin - buttonsWidth;
  const int y = upper + (kBandHeight - kButtonHeight) / 2;
  for (int w : widths) {
    s.places.push_back(RECT{x, y, x + w, y + kButtonHeight});
    x += w + kButtonGap;
  }
}

void DrawIcon(HDC hdc, Icon icon) {
  if (icon == Icon::None) return;
  const int l = kMargin, t = kMargin + 3, r = l + kIconSize, b = t + kIconSize;
  UniquePen pen(CreatePen(PS_SOLID, 1, icon == Icon::Warning ? RGB(160, 120, 0) : RGB(255, 255, 255)));
  const COLORREF fill = icon == Icon::Error     ? RGB(200, 30, 30)
                        : icon == Icon::Warning ? RGB(250, 200, 30)
                                                : RGB(30, 90, 200);
  UniqueBrush brush(CreateSolidBrush(fill));
  HGDIOBJ oldPen = SelectObject(hdc, pen.get());
  HGDIOBJ oldBrush = SelectObject(hdc, brush.get());
  if (icon == Icon::Warning) {
    const POINT triangle[] = {{(l + r) / 2, t + 1}, {r, b - 1}, {l, b - 1}};
    Polygon(hdc, triangle, 3);
  } else {
    Ellipse(hdc, l, t, r, b);
  }
  SelectObject(hdc, oldPen);
  SelectObject(hdc, oldBrush);
  UniqueFont font(CreateFont(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans"));
  HGDIOBJ oldFont = SelectObject(hdc, font.get());
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, icon == Icon::Warning ? RGB(0, 0, 0) : RGB(255, 255, 255));
  const char* mark = icon == Icon::Error ? "\xC3\x97" : icon == Icon::Warning ? "!" : icon == Icon::Question ? "?" : "i";
  RECT cell{l, icon == Icon::Warning ? t + 6 : t, r, b};
  DrawText(hdc, mark, -1, &cell, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(hdc, oldFont);
}

bool HasButton(const BoxState& s, int id) { return std::find(s.buttons.begin(), s.buttons.end(), id) != s.buttons.end(); }

LONG_PTR BoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* s = reinterpret_cast<BoxState*>(GetWindowLongPtr(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      s = reinterpret_cast<BoxState*>(lParam);
      SetWindowLongPtr(hwnd, DWLP_USER, lParam);
      CreateWindowEx(0, WC_STATIC, s->record->text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                     s->text.left, s->text.top, s->text.right - s->text.left, s->text.bottom - s->text.top, hwnd,
                     kTextId, nullptr);
      HWND focus = nullptr;
      for (std::size_t i = 0; i < s->buttons.size(); ++i) {
        const int id = s->buttons[i];
        const bool isDefault = id == s->defaultAnswer;
        const RECT& p = s->places[i];
        HWND button = CreateWindowEx(0, WC_BUTTON, ButtonText(id),
                                     WS_CHILD | WS_VISIBLE | WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
                                     p.left, p.top, p.right - p.left, p.bottom - p.top, hwnd,
                                     static_cast<UINT_PTR>(id), nullptr);
        if (isDefault) focus = button;
      }
      SendMessage(hwnd, DM_SETDEFID, static_cast<WPARAM>(s->defaultAnswer), 0);
      if (focus != nullptr) SetFocus(focus);
      return FALSE;  // the focus is set
    }
    case WM_SYSCOMMAND:
      // A box stays up until it is answered: a window manager that offers to minimise or maximise
      // every window gets no answer (the display then shows the box again).
      return (wParam & 0xFFF0) == SC_MINIMIZE || (wParam & 0xFFF0) == SC_MAXIMIZE ? TRUE : FALSE;
    case WM_ERASEBKGND:
      return TRUE;  // WM_PAINT fills everything
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      RECT band = client;
      band.top = client.bottom - kBandHeight;
      RECT upper = client;
      upper.bottom = band.top;
      FillRect(hdc, upper, GetSysColorBrush(COLOR_WINDOW));
      FillRect(hdc, band, GetSysColorBrush(COLOR_BTNFACE));
      if (s != nullptr) DrawIcon(hdc, s->icon);
      EndPaint(hwnd, &ps);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LONG_PTR>(GetSysColorBrush(COLOR_WINDOW));
    case WM_COMMAND: {
      if (s == nullptr) return FALSE;
      int id = LOWORD(wParam);
      // Escape and the window's close: Cancel where the box has it, OK for an OK box, else nothing.
      if (id == IDCANCEL && !HasButton(*s, IDCANCEL)) id = s->buttons.size() == 1 && s->buttons[0] == IDOK ? IDOK : 0;
      if (id != 0 && HasButton(*s, id)) EndDialog(hwnd, id);
      return TRUE;
    }
    case kAutomationAnswer:
      if (s != nullptr) EndDialog(hwnd, HasButton(*s, static_cast<int>(wParam)) ? static_cast<int>(wParam) : 0);
      return TRUE;
    default:
      return FALSE;
  }
}

// A plain letter (or Alt with it) that is a button's mnemonic presses that button.
bool PressByMnemonic(HWND box, const BoxState& s, const MSG& msg) {
  if ((msg.message != WM_CHAR && msg.message != WM_SYSCHAR) || msg.wParam > 0x7F) return false;
  const char letter = static_cast<char>(std::tolower(static_cast<int>(msg.wParam)));
  for (int id : s.buttons) {
    if (Mnemonic(ButtonText(id)) == letter) {
      EndDialog(box, id);
      return true;
    }
  }
  return false;
}

// A service's box goes to the display of the active console session.
bool StartOnActiveDisplay() {
  SessionEntry entry;
  const DWORD console = WTSGetActiveConsoleSessionId();
  if (console == kNoConsoleSession || !QuerySessionUser(console, entry) || entry.display.empty()) return false;
  return StartPresenter(entry.display);
}

// The thread's enabled top-level windows, disabled for a task-modal box without owner.
std::vector<HWND> DisableThreadWindows(HWND except) {
  struct Walk {
    DWORD thread;
    HWND except;
    std::vector<HWND> disabled;
  } walk{GetCurrentThreadId(), except, {}};
  EnumWindows(
      [](HWND h, LPARAM p) {
        auto* w = reinterpret_cast<Walk*>(p);
        if (h != w->except && GetWindowThreadProcessId(h, nullptr) == w->thread && IsWindowEnabled(h)) w->disabled.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  for (HWND h : walk.disabled) EnableWindow(h, FALSE);
  return walk.disabled;
}

// The boxes open on this thread, the newest last: a box without an owner shown while one is open
// belongs to the newest (above it, the one taking input), as its modal loop is the one running.
thread_local std::vector<HWND> openBoxes;

// A child window's box belongs to its top-level window, which takes no input while it is open.
HWND BoxOwner(HWND asked) {
  HWND owner = asked != nullptr && IsWindow(asked) ? asked : nullptr;
  while (owner != nullptr && (GetWindowLongPtr(owner, GWL_STYLE) & WS_CHILD) != 0 && GetParent(owner) != nullptr)
    owner = GetParent(owner);
  if (owner == nullptr) {
    std::erase_if(openBoxes, [](HWND h) { return !IsWindow(h); });
    if (!openBoxes.empty()) owner = openBoxes.back();
  }
  return owner;
}

int ShowBoxWindow(const MessageBoxRecord& record, const std::vector<int>& buttons, int defaultAnswer) {
  if (!PresenterRunning() && ((record.type & MB_SERVICE_NOTIFICATION) == 0 || !StartOnActiveDisplay())) return -1;
  RegisterControlClasses();
  BoxState state{&record, buttons, defaultAnswer, IconOf(record.type), {}, {}, {}};
  Layout(state);
  const bool topmost = (record.type & (MB_TOPMOST | MB_SYSTEMMODAL | MB_SERVICE_NOTIFICATION)) != 0;
  const std::string_view caption(record.caption);
  const DialogTemplate frame{0, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                             WS_EX_DLGMODALFRAME | (topmost ? WS_EX_TOPMOST : 0u),
                             0, 0, 0, 0, LocalText{caption, caption}, {}, 0, {}};
  HWND owner = BoxOwner(record.owner);
  HWND box = CreateDialogIndirectParam(frame, owner, BoxProc, reinterpret_cast<LPARAM>(&state));
  if (box == nullptr) return -1;
  openBoxes.push_back(box);
  RECT managerFrame{};
  GetManagerFrame(box, &managerFrame);
  const RECT at = CentredPlace(owner, state.client, managerFrame);
  MoveWindow(box, at.left, at.top, at.right - at.left, at.bottom - at.top, FALSE);

  std::vector<HWND> disabled;
  if (owner != nullptr && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    disabled.push_back(owner);
  } else if (owner == nullptr && (record.type & MB_TASKMODAL) != 0) {
    disabled = DisableThreadWindows(box);
  }
  // Automation lists the box and may answer it through the window.
  detail::AutomationBoxes& boxes = detail::Boxes();
  int automationId = 0;
  {
    std::lock_guard<std::mutex> guard(boxes.lock);
    automationId = boxes.nextId++;
    boxes.pending.push_back(detail::PendingBox{automationId, record, std::nullopt, [box](int answer) {
                                                 PostMessage(box, kAutomationAnswer, static_cast<WPARAM>(answer), 0);
                                               }});
  }
  ShowWindow(box, SW_SHOW);
  SetForegroundWindow(box);
  MessageBeep(record.type & MB_ICONMASK);
  INT_PTR result = 0;
  const bool ended = RunModalLoop(
      [box] { return !IsWindow(box) || detail::IsDialogEnded(box); },
      [box, &state](MSG& msg) { return PressByMnemonic(box, state, msg) || IsDialogMessage(box, &msg) != FALSE; });
  if (ended && IsWindow(box)) result = detail::DialogResult(box);
  {
    std::lock_guard<std::mutex> guard(boxes.lock);
    std::erase_if(boxes.pending, [automationId](const detail::PendingBox& b) { return b.id == automationId; });
  }
  std::erase(openBoxes, box);
  for (HWND h : disabled) EnableWindow(h, TRUE);
  if (IsWindow(box)) DestroyWindow(box);
  // The input goes back to the owner, as it came from there (also without a window manager).
  if (owner != nullptr && IsWindow(owner) && IsLayerWindowVisible(owner)) SetForegroundWindow(owner);
  // A loop ended by WM_QUIT gives what a box that no one answered gives.
  return ended && result != 0 ? static_cast<int>(result) : UnansweredBoxAnswer(record.type);
}

}  // namespace

namespace detail {
void InstallMessageBoxWindow() { SetMessageBoxWindow(ShowBoxWindow); }
}  // namespace detail

}  // namespace win
