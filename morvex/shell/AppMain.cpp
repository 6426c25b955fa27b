// Placeholder bodies; the application main's owner fills them.
#include "morvex/shell/AppMain.h"

int AppMain(const std::string*, const OptionMap*, const std::string*) { return 0; }
bool CreateInstanceLock() { return true; }
void ReleaseInstanceLock() {}
void CloseInstanceLock() {}
bool SuspendScreenSaver() { return false; }
void RestoreScreenSaver() {}
