// Registered window messages: a name gives the same number, 0xC000 to 0xFFFF, in every process
// that shares the root folder, through a table under its sessions area.
#pragma once

#include <cstddef>

#include "win/ui/Messages.h"

namespace win {

constexpr std::size_t kMaxRegisteredMessageName = 255;

// Names compare without regard to ASCII case and hold no control characters. 0 on failure (the last
// error tells why: an invalid name, a full table, or a table that cannot be read or written).
UINT RegisterWindowMessage(const char* name);

}  // namespace win
