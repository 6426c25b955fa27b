// Property sheets: a dialog with a tab per page, each page a child dialog of its own template,
// and OK, Cancel and Apply. A page is made when it is first shown. Pages hear of the sheet through
// WM_NOTIFY (PSN_*): leaving a page or pressing OK/Apply asks the current one to validate
// (PSN_KILLACTIVE, an answer of TRUE in DWLP_MSGRESULT keeps it), then, when a page said it
// changed (PSM_CHANGED), every page made so far takes PSN_APPLY.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"

namespace win {

struct PROPSHEETPAGE {
  UINT templateId = 0;  // a dialog of the sheet's module, drawn as a child (WS_CHILD)
  std::string title;    // the tab's text
  DLGPROC proc = nullptr;
  LPARAM param = 0;     // WM_INITDIALOG's lParam
};

struct PROPSHEETHEADER {
  HWND owner = nullptr;  // disabled while a modal sheet runs
  HINSTANCE module = nullptr;
  std::string caption;
  UINT startPage = 0;    // held within the pages
  bool modeless = false;
  std::vector<PROPSHEETPAGE> pages;
  // After every page took PSN_APPLY of a changed sheet (OK or Apply).
  std::function<void()> onApplied;
  // The program's look of the sheet's own window (background, control colours): true with the
  // answer in result when it took the message. Without it the background is the face colour.
  bool (*look)(HWND sheet, UINT message, WPARAM wParam, LPARAM lParam, LONG_PTR& result) = nullptr;
};

// What PSN_* notifications carry; lParam of PSN_APPLY is TRUE when OK ends the sheet.
struct PSHNOTIFY {
  NMHDR hdr;  // hwndFrom: the sheet
  LPARAM lParam;
};

constexpr UINT PSN_FIRST = static_cast<UINT>(-200);
constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
constexpr UINT PSN_APPLY = PSN_FIRST - 2;
constexpr UINT PSN_RESET = PSN_FIRST - 3;
// A page's answer to PSN_APPLY: PSNRET_INVALID keeps the sheet open on that page.
constexpr LONG_PTR PSNRET_NOERROR = 0;
constexpr LONG_PTR PSNRET_INVALID = 1;

// Messages to the sheet (the pages reach it as their parent).
constexpr UINT PSM_SETCURSEL = WM_USER + 101;            // wParam: page index, as a user's pick
constexpr UINT PSM_CHANGED = WM_USER + 104;              // wParam: the page
constexpr UINT PSM_UNCHANGED = WM_USER + 109;            // wParam: the page
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;          // wParam: PSBTN_*
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
constexpr UINT PSM_INDEXTOHWND = WM_USER + 130;          // wParam: page index; null until it is made
constexpr UINT PSM_GETCURRENTINDEX = WM_USER + 131;      // the layer's own
constexpr WPARAM PSBTN_OK = 3, PSBTN_APPLYNOW = 4, PSBTN_CANCEL = 5;

// The sheet's own controls.
constexpr int IDC_PROPSHEET_TAB = 12320;
constexpr int IDC_PROPSHEET_APPLY = 12321;

// Modal: >= 1 when changes were applied (OK or Apply), 0 when none were, -1 when the sheet or its
// first page could not be made. Modeless: the sheet's window (as INT_PTR), 0 on failure; OK and
// Cancel destroy it.
INT_PTR PropertySheet(const PROPSHEETHEADER& header);

}  // namespace win
