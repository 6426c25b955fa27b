// The property sheet: a dialog made from a template in hand, a tab control over the page area,
// the pages as child dialogs made on first show, OK, Cancel and Apply in a row below.
#include "win/ui/PropertySheet.h"
#include "win/ui/WindowPlace.h"

#include <algorithm>
#include <memory>

#include "win/display/Monitors.h"
#include "win/gdi/PenBrush.h"
#include "win/res/ResourceModule.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/WindowGeometry.h"

namespace win {
namespace {

// Dialog units.
constexpr int kMargin = 6;
constexpr int kTabHeader = 14;
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 4;
// Lower bounds of the page area. PropertySheet raises them to the widest and tallest page
// template, so all pages share one size.
constexpr int kMinPageWidth = 212;
constexpr int kMinPageHeight = 120;

constexpr LocalText kOkText{"OK", "Aceptar"};
constexpr LocalText kCancelText{"Cancel", "Cancelar"};
constexpr LocalText kApplyText{"Apply", "Aplicar"};

// State of one sheet, reached from its window through DWLP_USER. A modal sheet's state belongs to
// PropertySheet, a modeless one's to the window, which frees it in WM_NCDESTROY.
struct Sheet {
  PROPSHEETHEADER header;
  std::vector<HWND> pages;  // null until made
  int current = -1;
  int pageWidth = kMinPageWidth, pageHeight = kMinPageHeight;
  // Set by PSM_CHANGED, cleared by PSM_UNCHANGED or a complete apply; while it is false, ApplyNow
  // validates but sends no PSN_APPLY.
  bool changed = false;
  // Stays true after the first successful apply, so a later Cancel still gives 1.
  bool applied = false;
  bool ended = false;
  bool* attached = nullptr;  // a modeless sheet's window took ownership (while it is made)
  int moreRows = 0;          // pixels the tabs' further rows take: the pages and buttons go down by it
};

Sheet* SheetOf(HWND hwnd) { return reinterpret_cast<Sheet*>(GetWindowLongPtr(hwnd, DWLP_USER)); }

// Sends a PSN_* notification to a page; its answer (DWLP_MSGRESULT when it handled it).
LONG_PTR NotifyPage(HWND sheet, HWND page, UINT code, LPARAM lParam = 0) {
  // A page never shown has nothing to validate, apply or reset; LeaveCurrent takes this 0 as
  // consent.
  if (page == nullptr) return 0;
  PSHNOTIFY note{{sheet, 0, code}, lParam};
  return SendMessage(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

// Maps two corners rather than a position and size, so callers subtract the edges to get the width
// and height in pixels.
RECT DialogRect(HWND sheet, int x, int y, int cx, int cy) {
  RECT r{x, y, x + cx, y + cy};
  MapDialogRect(sheet, &r);
  return r;
}

// Makes the page when needed, shows it and hides the one before.
bool ShowPage(HWND hwnd, Sheet& s, int index) {
  if (index < 0 || index >= static_cast<int>(s.pages.size())) return false;
  HWND& page = s.pages[static_cast<std::size_t>(index)];
  if (page == nullptr) {
    const PROPSHEETPAGE& p = s.header.pages[static_cast<std::size_t>(index)];
    page = CreateDialogParam(s.header.module, p.templateId, hwnd, p.proc, p.param);
    if (page == nullptr) return false;
    // The page lies inside the tab control, which is 8 units wider: 4 units stay free on either
    // side.
    const RECT r = DialogRect(hwnd, kMargin + 4, kMargin + kTabHeader + 2, s.pageWidth, s.pageHeight);
    // moreRows is already in pixels, so it is added after the mapping from dialog units.
    MoveWindow(page, r.left, r.top + s.moreRows, r.right - r.left, r.bottom - r.top, TRUE);
  }
  // The old page is hidden only once the new one exists, so a page that cannot be made leaves the
  // old one on view.
  if (s.current >= 0 && s.current != index) ShowWindow(s.pages[static_cast<std::size_t>(s.current)], SW_HIDE);
  s.current = index;
  // Moves the tab along when the change did not start with a click on it, as for PSM_SETCURSEL or
  // a page that refused PSN_APPLY.
  SendDlgItemMessage(hwnd, IDC_PROPSHEET_TAB, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  NotifyPage(hwnd, page, PSN_SETACTIVE);
  ShowWindow(page, SW_SHOW);
  return true;
}

HWND CurrentPage(const Sheet& s) { return s.current >= 0 ? s.pages[static_cast<std::size_t>(s.current)] : nullptr; }

// The current page may be left: its validation passed.
bool LeaveCurrent(HWND hwnd, Sheet& s) { return NotifyPage(hwnd, CurrentPage(s), PSN_KILLACTIVE) == 0; }

// Switching on request rather than by a tab click. The index is checked before the current page is
// asked to validate; a refusal leaves everything as it was.
void SelectPage(HWND hwnd, Sheet& s, int index) {
  if (index == s.current || index < 0 || index >= static_cast<int>(s.pages.size())) return;
  if (!LeaveCurrent(hwnd, s)) return;
  ShowPage(hwnd, s, index);
}

// Validation of the current page, then PSN_APPLY to every page made when something changed.
bool ApplyNow(HWND hwnd, Sheet& s, bool closing) {
  if (!LeaveCurrent(hwnd, s)) return false;
  // Validation has run even so, which means OK does not close over a current page that refuses to
  // be left.
  if (!s.changed) return true;
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    if (NotifyPage(hwnd, s.pages[i], PSN_APPLY, closing ? TRUE : FALSE) == PSNRET_INVALID) {
      // Brings the refusing page to the front. Pages before it have already applied, and changed
      // stays true, so the next attempt sends PSN_APPLY to them again.
      ShowPage(hwnd, s, static_cast<int>(i));
      return false;
    }
  }
  s.changed = false;
  s.applied = true;
  if (s.header.onApplied) s.header.onApplied();
  EnableWindow(GetDlgItem(hwnd, IDC_PROPSHEET_APPLY), FALSE);  // once everything is done
  return true;
}

// Destroying a modeless sheet frees s through WM_NCDESTROY, so callers must not touch s
// afterwards. The result only reaches the caller of a modal sheet.
void End(HWND hwnd, Sheet& s, INT_PTR result) {
  s.ended = true;
  if (s.header.modeless) {
    DestroyWindow(hwnd);
  } else {
    EndDialog(hwnd, result);
  }
}

// Lays out the tab control and buttons for one row of labels, then stretches the sheet if the
// labels wrapped. It must run before the first ShowPage, which places pages by moreRows.
void MakeControls(HWND hwnd, Sheet& s) {
  const int width = s.pageWidth + 2 * kMargin + 8;
  const RECT tab = DialogRect(hwnd, kMargin, kMargin, s.pageWidth + 8, s.pageHeight + kTabHeader + 6);
  const HWND tabs = CreateWindowEx(0, WC_TABCONTROL, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | TCS_MULTILINE, tab.left,
                                   tab.top, tab.right - tab.left, tab.bottom - tab.top, hwnd, IDC_PROPSHEET_TAB, nullptr);
  const int y = kMargin + s.pageHeight + kTabHeader + 6 + kMargin;
  struct ButtonSpec {
    int id;
    const LocalText* text;
    DWORD style;
  };
  const ButtonSpec buttons[] = {{IDOK, &kOkText, BS_DEFPUSHBUTTON},
                                {IDCANCEL, &kCancelText, BS_PUSHBUTTON},
                                {IDC_PROPSHEET_APPLY, &kApplyText, BS_PUSHBUTTON | WS_DISABLED}};
  // Right-aligns the three buttons. For a page width of 212 the sheet is 232 wide and they start
  // at 68, 122 and 176; the last ends at 226, one margin from the edge.
  int x = width - kMargin - 3 * kButtonWidth - 2 * kButtonGap;
  for (const ButtonSpec& b : buttons) {
    const RECT r = DialogRect(hwnd, x, y, kButtonWidth, kButtonHeight);
    const std::string text(Localized(*b.text));
    CreateWindowEx(0, WC_BUTTON, text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | b.style, r.left, r.top,
                   r.right - r.left, r.bottom - r.top, hwnd, static_cast<UINT_PTR>(b.id), nullptr);
    x += kButtonWidth + kButtonGap;
  }
  for (std::size_t i = 0; i < s.header.pages.size(); ++i) {
    TCITEM item;
    item.mask = TCIF_TEXT;
    // The item takes a writable pointer, so it gets a copy of the title that lives until the
    // message has been handled.
    std::string title = s.header.pages[i].title;
    item.pszText = title.data();
    SendDlgItemMessage(hwnd, IDC_PROPSHEET_TAB, TCM_INSERTITEM, i, reinterpret_cast<LPARAM>(&item));
  }
  // Labels too long for one row wrap onto more: the sheet grows by them, everything below moves down.
  const auto rows = static_cast<int>(SendMessage(tabs, TCM_GETROWCOUNT, 0, 0));
  if (rows <= 1) return;
  // Each further row adds two pixels less than kTabRowHeight; three rows add that amount twice.
  s.moreRows = (rows - 1) * (detail::kTabRowHeight - 2);
  MoveWindow(tabs, tab.left, tab.top, tab.right - tab.left, tab.bottom - tab.top + s.moreRows, FALSE);
  for (int id : {IDOK, IDCANCEL, IDC_PROPSHEET_APPLY}) {
    const HWND button = GetDlgItem(hwnd, id);
    RECT r{};
    GetLayerWindowRect(button, &r);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    // The button's rectangle is in screen coordinates while a child is moved in its parent's
    // client coordinates, hence the subtracted origin.
    MoveWindow(button, r.left - origin.x, r.top - origin.y + s.moreRows, r.right - r.left, r.bottom - r.top, FALSE);
  }
  RECT whole{};
  GetLayerWindowRect(hwnd, &whole);
  MoveWindow(hwnd, whole.left, whole.top, whole.right - whole.left, whole.bottom - whole.top + s.moreRows, FALSE);
}

// Dialog procedure of the sheet. TRUE means handled, and an answer meant for the sender goes into
// DWLP_MSGRESULT first.
LONG_PTR SheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtr(hwnd, DWLP_USER, lParam);
    Sheet& s = *reinterpret_cast<Sheet*>(lParam);
    // Reported before anything below can end the sheet: from here on PropertySheet must leave a
    // modeless sheet's state to the window.
    if (s.attached != nullptr) *s.attached = true;
    MakeControls(hwnd, s);
    // Centred only now, because MakeControls may have made the sheet taller.
    CentreWindow(hwnd, s.header.owner);
    const int last = static_cast<int>(s.pages.size()) - 1;
    // A start page beyond the end becomes the last one: 7 with three pages gives 2. PropertySheet
    // refuses an empty page list, so last is at least 0.
    if (!ShowPage(hwnd, s, std::clamp(static_cast<int>(s.header.startPage), 0, last))) End(hwnd, s, -1);
    return FALSE;
  }
  Sheet* s = SheetOf(hwnd);
  if (s == nullptr) return FALSE;
  // The caller's look function comes before the sheet's own handling; a message it takes does not
  // reach the switch.
  if (LONG_PTR result = 0; s->header.look != nullptr && s->header.look(hwnd, message, wParam, lParam, result)) {
    // The answer to a WM_CTLCOLOR message is a brush, which a dialog procedure returns directly
    // instead of through DWLP_MSGRESULT.
    if (message >= WM_CTLCOLOREDIT && message <= WM_CTLCOLORSTATIC) return result;
    SetWindowLongPtr(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
  }
  switch (message) {
    case WM_ERASEBKGND: {
      RECT r{};
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wParam), r, GetSysColorBrush(COLOR_BTNFACE));
      SetWindowLongPtr(hwnd, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    case WM_NOTIFY: {
      const auto* note = reinterpret_cast<const NMHDR*>(lParam);
      if (note == nullptr || note->idFrom != static_cast<UINT_PTR>(IDC_PROPSHEET_TAB)) return FALSE;
      if (note->code == TCN_SELCHANGING) {
        // TRUE forbids the tab change, so the page's consent is turned round here.
        SetWindowLongPtr(hwnd, DWLP_MSGRESULT, LeaveCurrent(hwnd, *s) ? FALSE : TRUE);
        return TRUE;
      }
      if (note->code == TCN_SELCHANGE) {
        // The page left behind already agreed during TCN_SELCHANGING, so it is not asked again.
        ShowPage(hwnd, *s, static_cast<int>(SendDlgItemMessage(hwnd, IDC_PROPSHEET_TAB, TCM_GETCURSEL, 0, 0)));
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          // OK gives 1 also when nothing changed since an earlier Apply, and 0 when nothing was
          // ever applied.
          if (ApplyNow(hwnd, *s, true)) End(hwnd, *s, s->applied ? 1 : 0);
          return TRUE;
        case IDCANCEL:
          for (HWND page : s->pages) NotifyPage(hwnd, page, PSN_RESET);
          End(hwnd, *s, s->applied ? 1 : 0);
          return TRUE;
        case IDC_PROPSHEET_APPLY:
          ApplyNow(hwnd, *s, false);
          return TRUE;
        default:
          return FALSE;
      }
    case PSM_CHANGED:
      s->changed = true;
      EnableWindow(GetDlgItem(hwnd, IDC_PROPSHEET_APPLY), TRUE);
      return TRUE;
    case PSM_UNCHANGED:
      s->changed = false;
      EnableWindow(GetDlgItem(hwnd, IDC_PROPSHEET_APPLY), FALSE);
      return TRUE;
    case PSM_PRESSBUTTON: {
      const int id = wParam == PSBTN_OK ? IDOK : wParam == PSBTN_CANCEL ? IDCANCEL
                   : wParam == PSBTN_APPLYNOW ? IDC_PROPSHEET_APPLY : 0;
      // Takes the same path as a click on the button; an unknown button number is ignored.
      if (id != 0) SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
      return TRUE;
    }
    case PSM_SETCURSEL:
      SelectPage(hwnd, *s, static_cast<int>(wParam));
      // Tells the sender whether the sheet is now on that page; a refused validation leaves the
      // old index in place.
      SetWindowLongPtr(hwnd, DWLP_MSGRESULT, s->current == static_cast<int>(wParam));
      return TRUE;
    case PSM_GETCURRENTPAGEHWND:
      SetWindowLongPtr(hwnd, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(CurrentPage(*s)));
      return TRUE;
    case PSM_GETCURRENTINDEX:
      SetWindowLongPtr(hwnd, DWLP_MSGRESULT, s->current);
      return TRUE;
    case PSM_INDEXTOHWND: {
      const std::size_t i = static_cast<std::size_t>(wParam);
      // Null both for an index out of range and for a page not yet shown.
      SetWindowLongPtr(hwnd, DWLP_MSGRESULT, i < s->pages.size() ? reinterpret_cast<LONG_PTR>(s->pages[i]) : 0);
      return TRUE;
    }
    case WM_NCDESTROY:
      if (s->header.modeless) delete s;
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Gives -1 before any window is made when the module, the pages or a page's template are missing.
// Otherwise a modal sheet gives 1 if something was applied and 0 if not; a modeless one gives its
// window handle, or 0 on failure.
INT_PTR PropertySheet(const PROPSHEETHEADER& header) {
  if (header.module == nullptr || header.pages.empty()) return -1;
  auto sheet = std::make_unique<Sheet>();
  sheet->header = header;
  sheet->pages.assign(header.pages.size(), nullptr);
  for (const PROPSHEETPAGE& page : header.pages) {
    const DialogTemplate* t = header.module->FindDialog(page.templateId);
    if (t == nullptr) return -1;
    sheet->pageWidth = std::max<int>(sheet->pageWidth, t->cx);
    sheet->pageHeight = std::max<int>(sheet->pageHeight, t->cy);
  }
  const LocalText caption{sheet->header.caption, sheet->header.caption};
  const DialogTemplate frame{0,
                             WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER,
                             0,
                             0,
                             0,
                             static_cast<short>(sheet->pageWidth + 2 * kMargin + 8),
                             static_cast<short>(sheet->pageHeight + kTabHeader + 6 + 3 * kMargin + kButtonHeight),
                             caption,
                             "MS Shell Dlg",
                             8,
                             {}};
  if (header.modeless) {
    bool attached = false;
    Sheet* s = sheet.release();
    s->attached = &attached;
    HWND hwnd = CreateDialogIndirectParam(frame, header.owner, &SheetProc, reinterpret_cast<LPARAM>(s));
    if (!attached) delete s;  // else the window frees it, also when it is gone already
    // The state may already be freed here, so it is touched only when there is a window.
    if (hwnd == nullptr) return 0;
    // attached is a local of this call, so the pointer to it must not outlive the return.
    s->attached = nullptr;
    ShowWindow(hwnd, SW_SHOW);
    return reinterpret_cast<INT_PTR>(hwnd);
  }
  // The call returns only when the dialog has ended, so the state held here outlasts the window
  // using it.
  const INT_PTR result =
      DialogBoxIndirectParam(frame, header.owner, &SheetProc, reinterpret_cast<LPARAM>(sheet.get()));
  return result < 0 ? -1 : result;
}

}  // namespace win
