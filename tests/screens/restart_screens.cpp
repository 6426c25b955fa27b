// The reconnect countdown after a restart and the session note asked at a session's end.
#include "tests/screens/Screens.h"
#include "vncviewer/support/ReconnectWait.h"
#include "vncviewer/support/SessionNote.h"
#include "win/ui/Window.h"

HALVEK_SCREEN(reconnect_wait) {
  const win::HWND w = CreateReconnectWaitPicture("192.168.10.25", 17 * 60000 + 42000);
  ctx.Capture(w, "reconnect_wait");
  win::DestroyWindow(w);
}

HALVEK_SCREEN(session_note) {
  const win::HWND w = CreateSessionNotePicture(
      "#123456789", ctx.Language() == "es" ? "Actualicé el controlador de la impresora y reinicié el equipo."
                                           : "Updated the printer driver and restarted the computer.");
  ctx.Capture(w, "session_note");
  win::DestroyWindow(w);
}
