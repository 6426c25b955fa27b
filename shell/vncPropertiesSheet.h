// The settings sheet "Halvek Remote Options" over vncProperties: six pages, their rules and
// refusal boxes, hover help. vncProperties::Show runs it modally.
#pragma once

#include "win/ui/Messages.h"

class vncProperties;

// What the sheet asks of the system. The defaults: the user is an administrator when root; a
// service can be installed only by root; the start-up folder is the user's autostart folder.
struct vncSheetSystem {
  bool (*isUserAdmin)() = nullptr;
  bool (*serviceInstallable)() = nullptr;
  bool (*startupFolderWritable)() = nullptr;
};
const vncSheetSystem& DefaultSheetSystem();
// Tests put their own answers in place; null restores the defaults.
void SetSheetSystem(const vncSheetSystem* system);
// Whether the user counts as an administrator, by the system in place.
bool SheetUserIsAdmin();

// Page indexes of the sheet as Show takes them.
constexpr int kSheetPageGeneral = 0, kSheetPageRemoteControl = 1, kSheetPagePresentation = 2,
              kSheetPageInvitation = 3, kSheetPageSecurity = 4, kSheetPageHostMode = 5;

// The same sheet without its modal loop (pictures): its window, or null. OK and Cancel destroy it.
win::HWND CreateSettingsSheetWindow(vncProperties& properties, int firstPage);
