#include "vncviewer/AccelKeys.h"

void AccelKeys::SetWindow(win::HWND) {}
bool AccelKeys::Translate(win::MSG*) { return false; }
bool LowLevelKeyHook::Install(win::HWND) { return true; }
void LowLevelKeyHook::Remove(win::HWND) {}
