// A helper program's answer on its standard output, over a pipe that only the two processes hold.
#pragma once

#include <cstddef>
#include <string>

#include "win/sys/Process.h"

namespace win {

// Starts start's program with its standard output on a pipe of ours and takes what it writes, at
// most maxBytes, within timeoutMs; a child still running then is ended. True when it ended by
// itself in time, so its output is whole.
bool RunForOutput(ProcessStart start, unsigned timeoutMs, std::size_t maxBytes, std::string& out);

}  // namespace win
