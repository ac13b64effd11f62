// A token bucket per client address: `burst` requests at once, refilled at `rate` per second.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zorvik {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(double rate, double burst);
    // Takes a token for the address if it has one. A rate of 0 lets everything through.
    bool allow(const std::string& address, Clock::time_point now);
    std::size_t tracked() const;

  private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    void forgetFull(Clock::time_point now);

    double rate_, burst_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zorvik
