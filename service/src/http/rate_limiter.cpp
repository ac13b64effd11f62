#include "http/rate_limiter.hpp"

#include <algorithm>

#include "base/address.hpp"

namespace zorvik {
namespace {

// Full buckets dropped from the old end of the table per call at most: more than the one entry a
// call can add, so the table shrinks back to the clients still sending, at a bounded cost per call.
constexpr int dropPerCall = 2;

}  // namespace

std::string rateKey(std::string_view address) {
    std::optional<IpAddress> ip = parseIpAddress(address);
    if (!ip) return "=" + std::string(address);
    const char* bytes = reinterpret_cast<const char*>(ip->bytes.data());
    return ip->v4 ? "4" + std::string(bytes, 4) : "6" + std::string(bytes, 8);
}

RateLimiter::RateLimiter(double rate, double burst, std::size_t capacity)
    : rate_(rate), burst_(std::max(burst, 1.0)), capacity_(std::max<std::size_t>(capacity, 1)) {
    byKey_.reserve(capacity_ + 1);
}

bool RateLimiter::refilled(const Bucket& bucket, Clock::time_point now) const {
    return now > bucket.updated &&
           bucket.tokens + std::chrono::duration<double>(now - bucket.updated).count() * rate_ >= burst_;
}

bool RateLimiter::allow(std::string_view address, Clock::time_point now) {
    if (rate_ <= 0) return true;
    std::string key = rateKey(address);
    std::lock_guard lock(mutex_);
    Bucket* bucket = nullptr;
    if (auto found = byKey_.find(key); found != byKey_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
        bucket = &recent_.front();
        if (now > bucket->updated) {
            bucket->tokens =
                std::min(burst_, bucket->tokens +
                                     std::chrono::duration<double>(now - bucket->updated).count() * rate_);
            bucket->updated = now;
        }
    } else {
        if (recent_.size() >= capacity_) {
            byKey_.erase(recent_.back().key);
            recent_.pop_back();
        }
        recent_.push_front(Bucket{std::move(key), burst_, now});
        bucket = &recent_.front();
        byKey_.emplace(bucket->key, recent_.begin());
    }
    const bool allowed = bucket->tokens >= 1;
    if (allowed) bucket->tokens -= 1;
    // A full bucket is the same as none: let the oldest ones go while they are.
    for (int i = 0; i < dropPerCall && recent_.size() > 1 && refilled(recent_.back(), now); ++i) {
        byKey_.erase(recent_.back().key);
        recent_.pop_back();
    }
    return allowed;
}

std::size_t RateLimiter::tracked() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

}  // namespace zorvik
