#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "program.hpp"

namespace {

// The stage ends as 21 November 2026 begins (UTC). The boundary is counted here from the calendar,
// so a mistyped constant or an off-by-one comparison in the program shows up.
std::int64_t startOfDay(std::chrono::year_month_day day) {
    using namespace std::chrono;
    return duration_cast<seconds>(sys_days{day}.time_since_epoch()).count();
}

TEST(IsWithinStage, HoldsThroughTheFirstSecondOf21November) {
    using namespace std::chrono;
    const std::int64_t end = startOfDay(year{2026} / November / 21);
    const std::int64_t day = 86400;
    const struct {
        std::int64_t at;
        bool within;
    } cases[] = {
        {0, true},
        {startOfDay(year{2026} / September / 1), true},
        {end - day, true},
        {end - 1, true},
        {end, true},
        {end + 1, false},
        {startOfDay(year{2026} / November / 22), false},
        {startOfDay(year{2027} / January / 15), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isWithinStage(c.at), c.within) << c.at;
    }
}

}  // namespace
