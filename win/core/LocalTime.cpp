// Local time from the system's wall clock and time zone, with a fixed time for tests.
#include "win/core/LocalTime.h"

#include <ctime>
#include <mutex>
#include <optional>

namespace win {

namespace {

std::mutex g_mutex;
std::optional<LocalTime> g_fixed;

}  // namespace

LocalTime GetLocalTime() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fixed) return *g_fixed;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) {
    // Only fails for times beyond the calendar's range; the epoch is a harmless stand-in.
    return LocalTime{1970, 1, 1, 0, 0, 0};
  }
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void SetLocalTimeForTesting(const LocalTime* fixed) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (fixed != nullptr) {
    g_fixed = *fixed;
  } else {
    g_fixed.reset();
  }
}

}  // namespace win
