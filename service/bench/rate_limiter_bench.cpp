// The rate limiter's cost per call as the number of clients grows: each of `clients` distinct IPv4
// addresses sends once, in turn, with almost no refill, as a flood from many addresses would. Built
// by rate_limiter.sh against a revision's rate_limiter.cpp; prints the nanoseconds per call in the
// first and the last 10,000 calls and over all, and how many calls were made before the time ran
// out (a limiter whose cost grows with its table does not get through a million in time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/rate_limiter.hpp"

namespace {

using Steady = std::chrono::steady_clock;

std::string ipv4(long index) {
    return "10." + std::to_string(index >> 16 & 255) + "." + std::to_string(index >> 8 & 255) + "." +
           std::to_string(index & 255);
}

double nanosecondsPerCall(Steady::duration taken, long calls) {
    return calls == 0 ? 0
                      : std::chrono::duration<double, std::nano>(taken).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
    const long clients = argc > 1 ? std::atol(argv[1]) : 100000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
    constexpr long block = 10000;
    std::vector<std::string> addresses;
    addresses.reserve(static_cast<std::size_t>(clients));
    for (long i = 0; i < clients; ++i) addresses.push_back(ipv4(i));

    zorvik::RateLimiter limiter(0.001, 1);
    // The limiter's own clock, a microsecond a call: no bucket refills within the run.
    auto now = zorvik::RateLimiter::Clock::time_point{} + std::chrono::hours(1);
    const auto deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    const auto start = Steady::now();
    double first = 0, last = 0;
    long calls = 0;
    bool late = false;
    while (calls < clients && !late) {
        const auto blockStart = Steady::now();
        const long end = std::min(clients, calls + block);
        long made = 0;
        for (; calls < end && !late; ++calls, ++made) {
            now += std::chrono::microseconds(1);
            limiter.allow(addresses[static_cast<std::size_t>(calls)], now);
            late = made % 64 == 63 && Steady::now() > deadline;
        }
        last = nanosecondsPerCall(Steady::now() - blockStart, made);
        if (first == 0) first = last;
    }
    const double taken = std::chrono::duration<double>(Steady::now() - start).count();
    std::printf(
        "%8ld clients: %8ld calls in %6.2f s; ns per call: %10.0f in the first %ld, %10.0f in the last "
        "%ld, %10.0f over all; %zu in the table\n",
        clients, calls, taken, first, block, last, block, nanosecondsPerCall(Steady::now() - start, calls),
        limiter.tracked());
    return 0;
}
