#include "rate_limiter.hpp"

#include <algorithm>

namespace zorvik {
namespace {
constexpr std::size_t forgetAbove = 100000;  // addresses kept before full buckets are dropped
}

RateLimiter::RateLimiter(double rate, double burst) : rate_(rate), burst_(std::max(burst, 1.0)) {}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
    if (rate_ <= 0) return true;
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= forgetAbove) forgetFull(now);
    auto [bucket, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
    Bucket& b = bucket->second;
    if (!fresh && now > b.updated) {
        b.tokens =
            std::min(burst_, b.tokens + std::chrono::duration<double>(now - b.updated).count() * rate_);
        b.updated = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

std::size_t RateLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

void RateLimiter::forgetFull(Clock::time_point now) {
    // A bucket that has refilled is the same as a new one, so it need not be kept.
    std::erase_if(buckets_, [&](const auto& entry) {
        const Bucket& b = entry.second;
        return b.tokens + std::chrono::duration<double>(now - b.updated).count() * rate_ >= burst_;
    });
}

}  // namespace zorvik
