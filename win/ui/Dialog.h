// Dialogs from the templates of a module: modal (own loop serving sent messages and timers) and
// modeless, with WM_INITDIALOG, default and cancel buttons, focus and tab order, items by id.
#pragma once

#include "win/res/ResourceModule.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace win {

using DLGPROC = LONG_PTR (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
using INT_PTR = LONG_PTR;

constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CENTER = 0x0800;
// SetWindowLongPtr indexes of a dialog: its procedure's result, the procedure, the caller's own.
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;

constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr LRESULT DC_HASDEFID = 0x534B;

// Class name of dialogs (the platform's "#32770").
inline constexpr const char* kDialogClass = "#32770";

// The template `id` of module; -1 when it does not exist (ERROR_RESOURCE_NAME_NOT_FOUND) or the
// dialog could not be made. Disables the owner while it runs; the loop serves messages sent from
// other threads and timers, and ends on EndDialog (any thread). WM_QUIT ends it too, giving 0, and
// is posted again for the outer loop.
INT_PTR DialogBoxParam(HINSTANCE module, UINT id, HWND owner, DLGPROC proc, LPARAM param);
inline INT_PTR DialogBox(HINSTANCE module, UINT id, HWND owner, DLGPROC proc) {
  return DialogBoxParam(module, id, owner, proc, 0);
}
// A modeless dialog, visible when the template says WS_VISIBLE; its thread's loop passes messages
// through IsDialogMessage for Tab, Enter and Escape.
HWND CreateDialogParam(HINSTANCE module, UINT id, HWND owner, DLGPROC proc, LPARAM param);
inline HWND CreateDialog(HINSTANCE module, UINT id, HWND owner, DLGPROC proc) {
  return CreateDialogParam(module, id, owner, proc, 0);
}
// From a template in hand (tests, generated code).
HWND CreateDialogIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param);
INT_PTR DialogBoxIndirectParam(const DialogTemplate& dialog, HWND owner, DLGPROC proc, LPARAM param);

// Ends a modal dialog with result once its procedure returns; FALSE for a window not a dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Handles keyboard navigation of msg for dialog: Tab/Shift+Tab, Enter (default button), Escape
// (IDCANCEL), and gives TRUE when it took the message.
BOOL IsDialogMessage(HWND dialog, MSG* msg);
LRESULT DefDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

namespace detail {
// For modal loops of the layer's own (message boxes): EndDialog was called, and with what.
bool IsDialogEnded(HWND dialog);
INT_PTR DialogResult(HWND dialog);
}  // namespace detail

BOOL SetDlgItemText(HWND dialog, int id, const char* text);
UINT GetDlgItemText(HWND dialog, int id, char* buffer, int size);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
// *translated (when given) says whether the text was a whole number in range.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL CheckDlgButton(HWND dialog, int id, UINT state);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks `check` and clears the others of first..last.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
// The next (or previous) visible, enabled control with WS_TABSTOP after control, wrapping around.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// Dialog units to pixels with the layer's dialog font (base units 6 × 13 pixels at 96 DPI).
BOOL MapDialogRect(HWND dialog, RECT* rect);

}  // namespace win
