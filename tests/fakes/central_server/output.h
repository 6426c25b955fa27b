// The double's event log: one line per event on stdout, flushed at once so a test can follow it.
#pragma once

#include <string>

namespace central {

// Thread-safe; lines from concurrent connections never interleave.
void Emit(const std::string& line);

}  // namespace central
