// The local date and time of day, to the second.
#pragma once

namespace win {

struct LocalTime {
  int year;    // four digits
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60 (a leap second)
};

LocalTime GetLocalTime();

// Tests only: while a time is set, GetLocalTime returns it; nullptr restores the system's clock.
void SetLocalTimeForTesting(const LocalTime* fixed);

}  // namespace win
