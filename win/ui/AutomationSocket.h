// Internal to automation: the socket folder of the session and line transfer with time limits.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

namespace win::detail {

// <session folder>/automation, made when missing (shared by the session's accounts, like the
// windows folder). Empty on failure.
std::string AutomationFolder(bool create);
// Reads up to and without '\n' into line, keeping what follows in buffer; false on end, error,
// time-out (real milliseconds) or a line longer than limit.
bool ReadLine(int fd, std::string& buffer, std::string& line, std::size_t limit, int timeoutMs);
bool WriteLine(int fd, const std::string& line, int timeoutMs);

}  // namespace win::detail
