// The served side's file-transfer windows: the log window with a session's events, the timed
// accept dialog at its start and after a second, and the operation question.
#include <string>

#include "shell/FileTransferWindows.h"
#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "tests/screens/Screens.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Loads a text and puts the values in place of {1} and {2}. Only the first occurrence of each is
// replaced, and a missing mark is skipped. {2} is looked for after {1} has been filled, so a first
// value that itself contains {2} would be changed too. With no second value, {2} is removed.
std::string Fill(unsigned id, const std::string& one, const std::string& two = {}) {
  std::string text = LoadUiString(id);
  if (auto at = text.find("{1}"); at != std::string::npos) text.replace(at, 3, one);
  if (auto at = text.find("{2}"); at != std::string::npos) text.replace(at, 3, two);
  return text;
}

}  // namespace

// Puts sample events into the log's text field in one go, each line ended by a carriage return and
// line feed, instead of running a session.
HALVEK_SCREEN(filetransfer_log) {
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_FTS_LOG, nullptr, &FileTransferWindows::LogProc, 0);
  if (hwnd == nullptr) return;
  const std::string lines = LoadUiString(IDS_FILETRANSFER_STARTED) + "\r\n" +
                            Fill(IDS_FT_EVENT_LIST, "C:\\home\\ana\\") + "\r\n" +
                            Fill(IDS_FT_EVENT_READ, "C:\\home\\ana\\informe.pdf") + "\r\n" +
                            Fill(IDS_FT_EVENT_WRITE, "C:\\home\\ana\\Descargas\\parche.tar.gz") + "\r\n" +
                            Fill(IDS_FT_EVENT_RENAME, "C:\\home\\ana\\viejo.txt", "C:\\home\\ana\\nuevo.txt") + "\r\n" +
                            Fill(IDS_FT_EVENT_DELETE, "C:\\home\\ana\\tmp") + "\r\n" +
                            LoadUiString(IDS_FT_FORBIDDEN) + "\r\n";
  win::SetDlgItemText(hwnd, IDC_FTS_LOG_TEXT, lines.c_str());
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "filetransfer_log");
  win::DestroyWindow(hwnd);
}

// Takes two pictures of one dialog, before and after a single timer tick. The dialog object is
// declared before the window and outlives it, since the window is given its address.
HALVEK_SCREEN(filetransfer_accept) {
  vncAcceptDialog dialog(10, false);
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_FTS_ACCEPT, nullptr, &vncAcceptDialog::DialogProc,
                                          reinterpret_cast<win::LPARAM>(&dialog));
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "filetransfer_accept");
  // Sent rather than waited for: the handler has finished when the call returns, so the second
  // picture needs no real second to pass.
  win::SendMessage(hwnd, win::WM_TIMER, 1, 0);
  ctx.Capture(hwnd, "filetransfer_accept_counting");
  win::DestroyWindow(hwnd);
}

// The question is composed here and handed over as a pointer to the string, which therefore stays
// alive until the window is destroyed.
HALVEK_SCREEN(filetransfer_question) {
  const std::string text = Fill(IDS_FT_ASK_RENAME, "C:\\home\\ana\\viejo.txt", "C:\\home\\ana\\nuevo.txt");
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), IDD_FTS_OPERATION, nullptr, &FileOperationDialogProc,
                                          reinterpret_cast<win::LPARAM>(&text));
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  ctx.Capture(hwnd, "filetransfer_question");
  win::DestroyWindow(hwnd);
}
