// The boxes of files through the clipboard: a paste too large, file transfer not allowed on the
// remote computer, a paste that failed, and a copy too large to bring.
#include "tests/screens/Screens.h"
#include "vncviewer/support/ClipFilesNotice.h"
#include "win/ui/Window.h"

HALVEK_SCREEN(clipfiles_notices) {
  const struct {
    unsigned id;
    const char* name;
  } boxes[] = {
      {3010, "clipfiles_paste_too_much"},
      {3011, "clipfiles_not_allowed"},
      {3012, "clipfiles_paste_failed"},
      {3016, "clipfiles_copy_too_much"},
  };
  for (const auto& b : boxes) {
    const win::HWND box = ShowClipFilesNotice(nullptr, b.id);
    if (box == nullptr) continue;
    ctx.Capture(box, b.name);
    win::DestroyWindow(box);
  }
}
