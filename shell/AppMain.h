// The life of every Orvane process with a user interface: single instance and hand-over, the
// construction order, the main thread's message loop and the shut-down order.
#pragma once

#include <string>

class OptionMap;

// modeWord: null for none, else "", "1", "installation" or "rc". options and handover may be null.
// The exit code is the wParam of the WM_QUIT that ended the loop, 0 when it ended before.
int AppMain(const std::string* modeWord, const OptionMap* options, const std::string* handover);

// The program prints its listening port on stdout at the start ("port N"); the session password
// ("password P") only when this variable is "1" (scripts/run sets it).
constexpr char kPrintPasswordVariable[] = "HALVEK_PRINT_PASSWORD";
bool PasswordAnnounceAsked();

// The instance mutex: true for the first instance.
bool CreateInstanceLock();
void ReleaseInstanceLock();
void CloseInstanceLock();

// Whether the screen saver was switched off.
bool SuspendScreenSaver();
void RestoreScreenSaver();
