#include <gtest/gtest.h>

#include "http/rate_limiter.hpp"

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

// 10.a.b.c for 0 <= index < 2^24: as many distinct IPv4 clients as a test needs.
std::string ipv4(int index) {
    return "10." + std::to_string(index >> 16 & 255) + "." + std::to_string(index >> 8 & 255) + "." +
           std::to_string(index & 255);
}

TEST(RateLimiter, OneBucketPerClient) {
    // Burst 1 and almost no refill: the second request of a client is refused, so each pair of
    // steps tells whether two addresses are one client.
    struct Pair {
        std::string name, first, second;
        bool shared;
    };
    const Pair cases[] = {
        {"one IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"the next /64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"one IPv6 address spelled two ways", "2001:DB8:0:0:0:0:0:1", "2001:db8::1", true},
        {"IPv4-mapped IPv6 is the IPv4 address", "::ffff:10.0.0.2", "10.0.0.2", true},
        {"IPv4-mapped, written in hex", "::ffff:a00:2", "10.0.0.2", true},
        {"two IPv4 addresses", "10.0.0.2", "10.0.0.3", false},
        {"IPv4 and the IPv6 /64 that holds its bytes", "10.0.0.2", "a00:2::", false},
        {"IPv4-compatible is not mapped", "::10.0.0.2", "10.0.0.2", false},
        {"the Unix socket and an address", "unix", "127.0.0.1", false},
        {"the Unix socket twice", "unix", "unix", true},
    };
    for (const auto& c : cases) {
        RateLimiter limiter(0.001, 1);
        const auto now = RateLimiter::Clock::time_point{} + 1h;
        EXPECT_TRUE(limiter.allow(c.first, now)) << c.name;
        EXPECT_EQ(limiter.allow(c.second, now), !c.shared) << c.name;
        EXPECT_EQ(limiter.tracked(), c.shared ? 1u : 2u) << c.name;
    }
}

TEST(RateLimiter, ForgetsTheLeastRecentClientPastItsCapacity) {
    // No refill to speak of: every bucket stays empty, so only forgetting gives a token back.
    RateLimiter limiter(0.001, 1, 3);
    const auto now = RateLimiter::Clock::time_point{} + 1h;
    const Step steps[] = {
        {"10.0.0.1", 0ms, true},  {"10.0.0.2", 0ms, true}, {"10.0.0.3", 0ms, true},
        {"10.0.0.4", 0ms, true},   // the fourth client: 10.0.0.1, seen least recently, goes
        {"10.0.0.2", 0ms, false},  // still known, and now seen most recently
        {"10.0.0.1", 0ms, true},   // comes back full, and 10.0.0.3 goes, not 10.0.0.2
        {"10.0.0.2", 0ms, false}, {"10.0.0.3", 0ms, true},
    };
    int index = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(limiter.allow(step.address, now + step.at), step.allowed) << "step " << index;
        EXPECT_LE(limiter.tracked(), 3u) << "step " << index;
        ++index;
    }
}

TEST(RateLimiter, NeverHoldsMoreThanItsCapacity) {
    // As many clients as an IPv4 flood can bring within one refill, at the real capacity.
    RateLimiter limiter(0.001, 1);
    const auto now = RateLimiter::Clock::time_point{} + 1h;
    const int clients = static_cast<int>(RateLimiter::defaultCapacity) * 3 / 2;
    for (int i = 0; i < clients; ++i) ASSERT_TRUE(limiter.allow(ipv4(i), now)) << i;
    EXPECT_EQ(limiter.tracked(), RateLimiter::defaultCapacity);
    // The most recent ones are known and empty; the first ones start again with a full bucket.
    EXPECT_FALSE(limiter.allow(ipv4(clients - 1), now));
    EXPECT_TRUE(limiter.allow(ipv4(0), now));
    EXPECT_EQ(limiter.tracked(), RateLimiter::defaultCapacity);
}

TEST(RateLimiter, ForgetsRefilledAddressesAsRequestsGoOn) {
    RateLimiter limiter(1000, 1);
    const auto start = RateLimiter::Clock::time_point{} + 1h;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(limiter.allow(ipv4(i), start));
    EXPECT_EQ(limiter.tracked(), 100000u);
    // A second later every bucket is full again, so they can all go while one newcomer keeps
    // sending; the newcomer is still limited.
    EXPECT_TRUE(limiter.allow("2001:db8::1", start + 1s));
    for (int i = 0; i < 50000; ++i) ASSERT_FALSE(limiter.allow("2001:db8::2", start + 1s)) << i;
    EXPECT_EQ(limiter.tracked(), 1u);
}

}  // namespace
