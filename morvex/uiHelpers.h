// Helpers that the windows of both program halves share: loading interface strings.
#pragma once

#include <string>

#include "win/types.h"

// Entry id of the interface language, as loaded into a zeroed 256-byte buffer: at most 255
// characters. Empty when the table has no such entry.
std::string LoadUiString(win::UINT id);

// The connection log's header (entry 147), with room for 2047 characters.
std::string LoadConnectionLogHeader();
