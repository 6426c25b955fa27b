/*
 * Asks the system at each call and keeps no state itself.
 */
#include "win/sys/CurrentProcess.h"

#include <unistd.h>

namespace win {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

bool IsLocalSystemProcess() { return geteuid() == 0; }

}  // namespace win
