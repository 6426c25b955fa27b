// The local-input block on the current screen.
#include "win/display/Input.h"
#include "win/display/Screen.h"

namespace win {

BOOL BlockInput(BOOL block) { return CurrentScreen()->BlockPhysicalInput(block != FALSE) ? TRUE : FALSE; }

bool LocalInputBlocked() { return CurrentScreen()->PhysicalInputBlocked(); }

}  // namespace win
