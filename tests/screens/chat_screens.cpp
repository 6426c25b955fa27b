// The viewer's chat window, with a few lines of history, one of them wrapped.
#include "res/Resources.h"
#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/TextChatViewer.h"
#include "win/ui/Dialog.h"
#include "win/ui/Window.h"

// Opens the chat dialog over a chat object tied to a connection that is built but never run here,
// so the history comes from two direct AppendHistory calls, one under each side's label. The
// dialog receives the chat object's address, so the window is destroyed while that object is still
// alive.
HALVEK_SCREEN(viewer_chat) {
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "192.0.2.10", 5900, ui);
  TextChatViewer chat(nullptr, conn);
  win::HWND hwnd = win::CreateDialogParam(&res::Module(), 147, nullptr, &TextChatViewer::DialogProc,
                                          reinterpret_cast<win::LPARAM>(&chat));
  if (hwnd == nullptr) return;
  chat.AppendHistory("Hello, can you see my screen?\n", chat.PartnerLabel(), 0x00800000);
  chat.AppendHistory("Yes, I can. The spreadsheet is open on the left and the mail program is behind it; "
                     "which one do you want me to look at first?\n",
                     chat.OwnLabel(), 0x00000080);
  ctx.Capture(hwnd, "viewer_chat");
  chat.SetOpen(false);
  win::DestroyWindow(hwnd);
}
