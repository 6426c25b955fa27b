// This process: its id and whether it runs with the machine's own account.
#pragma once

#include "win/types.h"

namespace win {

DWORD GetCurrentProcessId();
// The process runs as LocalSystem: its effective uid is 0 (root).
bool IsLocalSystemProcess();

}  // namespace win
