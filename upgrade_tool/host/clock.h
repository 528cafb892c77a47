// A point in time as the calendar gives it, in local time or in UTC (clock_posix.cpp,
// clock_win32.cpp: the C library's thread-safe conversions differ by platform).
#pragma once

#include <chrono>
#include <ctime>

namespace schemalift {

std::tm local_time(std::chrono::system_clock::time_point t);
std::tm utc_time(std::chrono::system_clock::time_point t);

}  // namespace schemalift
