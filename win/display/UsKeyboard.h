// A model of the US keyboard layout: characters to virtual keys, scan codes and the characters a
// key gives under a key state. The virtual desktop's layout; the X11 backend asks its own mapping.
#pragma once

#include "win/display/ScreenTypes.h"

namespace win::us {

SHORT VkKeyScan(char c);
UINT MapVirtualKey(UINT code, UINT mapType);
int ToAscii(UINT vk, const BYTE* keyState, WORD* out);

}  // namespace win::us
