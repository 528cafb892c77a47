// clock.h on Windows.
#include "clock.h"

namespace schemalift {

std::tm local_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_s(&tm, &seconds);
    return tm;
}

std::tm utc_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_s(&tm, &seconds);
    return tm;
}

}  // namespace schemalift
