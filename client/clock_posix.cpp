/*
 * Reads the real-time clock and drops the nanoseconds held beside tv_sec.
 */
#include "clock.hpp"

#include <time.h>

std::int64_t currentUnixSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}
