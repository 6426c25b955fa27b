// Placeholder bodies; the owner of the user and desktop functions fills them.
#include "morvex/UserDesktop.h"

bool GetCurrentUserName(char* buffer, std::size_t size) {
  if (size > 0) buffer[0] = '\0';
  return true;
}
bool GetLoggedOnUserName(char* buffer, std::size_t size) { return GetCurrentUserName(buffer, size); }
bool BeginUserImpersonation() { return false; }
void EndImpersonation() {}
bool IsImpersonating() { return false; }
bool PostToTray(win::UINT, win::WPARAM, win::LPARAM) { return false; }
