#include <gtest/gtest.h>

#include "rate_limiter.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::RateLimiter;

struct Step {
    std::string address;
    std::chrono::milliseconds at;  // since the start
    bool allowed;
};

struct LimiterCase {
    std::string name;
    double rate, burst;
    std::vector<Step> steps;
};

TEST(RateLimiter, TokenBucketPerAddress) {
    const LimiterCase cases[] = {
        {"burst then refused",
         1,
         3,
         {{"a", 0ms, true}, {"a", 0ms, true}, {"a", 0ms, true}, {"a", 0ms, false}}},
        {"refills at the rate",
         2,
         1,
         {{"a", 0ms, true}, {"a", 100ms, false}, {"a", 500ms, true}, {"a", 600ms, false}}},
        {"never more than the burst",
         10,
         2,
         {{"a", 0ms, true}, {"a", 10000ms, true}, {"a", 10000ms, true}, {"a", 10000ms, false}}},
        {"addresses are separate",
         1,
         1,
         {{"a", 0ms, true}, {"a", 0ms, false}, {"b", 0ms, true}, {"b", 0ms, false}}},
        {"rate 0 turns it off", 0, 1, {{"a", 0ms, true}, {"a", 0ms, true}, {"a", 0ms, true}}},
        {"time going back refunds nothing", 1, 1, {{"a", 1000ms, true}, {"a", 0ms, false}}},
    };
    for (const auto& c : cases) {
        RateLimiter limiter(c.rate, c.burst);
        const auto start = RateLimiter::Clock::time_point{} + 1h;
        int index = 0;
        for (const Step& step : c.steps)
            EXPECT_EQ(limiter.allow(step.address, start + step.at), step.allowed)
                << c.name << ", step " << index++;
    }
}

TEST(RateLimiter, ForgetsRefilledAddressesWhenMany) {
    RateLimiter limiter(1000, 1);
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(limiter.allow("10.0." + std::to_string(i), start));
    EXPECT_EQ(limiter.tracked(), 100000u);
    // A second later every bucket is full again, so they can all go, and the newcomer is still limited.
    EXPECT_TRUE(limiter.allow("newcomer", start + 1s));
    EXPECT_EQ(limiter.tracked(), 1u);
    EXPECT_FALSE(limiter.allow("newcomer", start + 1s));
}

}  // namespace
