/*
 * Turns the system's 100 ns tick count into Unix seconds, rounding down on both sides of 1970.
 */
#include "clock.hpp"

#include <windows.h>

std::int64_t currentUnixSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns steps since 1601-01-01 UTC.
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    constexpr std::int64_t ticksPerSecond = 10'000'000;
    constexpr std::int64_t unixEpochInTicks = 116'444'736'000'000'000;
    // Division truncates towards zero, so earlier times are rounded by hand: one tick before 1970
    // gives -1, not 0.
    const std::int64_t sinceEpoch = ticks - unixEpochInTicks;
    return sinceEpoch >= 0 ? sinceEpoch / ticksPerSecond
                           : -((-sinceEpoch + ticksPerSecond - 1) / ticksPerSecond);
}
