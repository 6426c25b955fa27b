// The settings sheet "Halvek Remote Options", one picture per page, from the default settings
// (host mode on with a password, so that the Host Mode page shows its controls enabled).
#include <string>

#include "shell/vncProperties.h"
#include "shell/vncPropertiesSheet.h"
#include "rfb/vncauth.h"
#include "tests/screens/Screens.h"
#include "win/ui/PropertySheet.h"
#include "win/ui/Window.h"

namespace {

bool Yes() { return true; }
bool No() { return false; }
const vncSheetSystem kAdmin{&Yes, &Yes, &Yes};
const vncSheetSystem kLimited{&Yes, &No, &No};  // no service, no writable start-up folder

}  // namespace

HALVEK_SCREEN(settings_sheet) {
  SetSheetSystem(&kAdmin);
  vncProperties properties;
  properties.EditMachine().startMode = 1;
  rfb::EncryptStoredPassword("secret", properties.EditMachine().password.data());
  win::HWND sheet = CreateSettingsSheetWindow(properties, kSheetPageGeneral);
  if (sheet != nullptr) {
    const char* names[] = {"settings_general", "settings_remote_control", "settings_presentation",
                           "settings_invitation", "settings_security", "settings_host_mode"};
    for (int page = 0; page < 6; ++page) {
      win::SendMessage(sheet, win::PSM_SETCURSEL, static_cast<win::WPARAM>(page), 0);
      ctx.Capture(sheet, names[page]);
    }
    win::DestroyWindow(sheet);
  }
  SetSheetSystem(nullptr);
}

// The Host Mode page where no service can be installed and the start-up folder is closed: both notes.
HALVEK_SCREEN(settings_host_mode_limited) {
  SetSheetSystem(&kLimited);
  vncProperties properties;
  properties.EditMachine().startMode = 3;
  rfb::EncryptStoredPassword("secret", properties.EditMachine().password.data());
  if (win::HWND sheet = CreateSettingsSheetWindow(properties, kSheetPageHostMode)) {
    ctx.Capture(sheet, "settings_host_mode_limited");
    win::DestroyWindow(sheet);
  }
  SetSheetSystem(nullptr);
}
