// The interactive user, tokens, impersonation and the input desktop, for code that runs in the
// interactive program, in the service and in the service's session child alike.
#pragma once

#include <cstddef>

#include "win/types.h"

// The user name of the calling thread's identity; false on an error other than "not logged on".
bool GetCurrentUserName(char* buffer, std::size_t size);
// The same; outside service mode an empty name becomes "Default".
bool GetLoggedOnUserName(char* buffer, std::size_t size);

// Per thread, in service mode only: act as the console user, and back.
bool BeginUserImpersonation();
void EndImpersonation();
bool IsImpersonating();

// Posts to the window of class "Orvane Tray Icon"; false when there is none.
bool PostToTray(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
