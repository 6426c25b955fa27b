// Private to the service manager: where the supervisor keeps its records, and what both the supervisor
// and a running service read and write there.
#pragma once

#include <string>

#include "win/types.h"

namespace win {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kServiceStateValue[] = "CurrentState";

namespace sys {

// The process's start time in clock ticks since boot (/proc/PID/stat), as text; false when it has
// ended (a zombie counts as ended) or cannot be read.
bool ProcessStartTime(DWORD pid, std::string& started);

}  // namespace sys
}  // namespace win
