// A token bucket per client: `burst` requests at once, refilled at `rate` per second.
//
// A client is an IPv4 address, or an IPv6 /64: one home or school line gets a /64 and can use every
// address in it, so keying on the whole IPv6 address would hand out 2^64 fresh buckets. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 client it names.
//
// The table is capped: at `capacity` clients the least recently seen one is forgotten, and a client
// that comes back after that starts with a full bucket, as a new one does. Forgetting can only be
// generous, never unfair: the least recently seen client is the one most likely to have refilled
// anyway. Every call costs the same however many clients there are: one hash look-up, one list
// splice, and the table's buckets reserved up front so that it never rehashes under the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorvik {

// The bucket a client address shares with others: its IPv4 address or its IPv6 /64, as a few bytes;
// anything that is not an IP address (the Unix socket's "unix") is its own key.
std::string rateKey(std::string_view address);

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    // About 150 bytes each: 100,000 clients cost 15 MB. A client only matters until its bucket has
    // refilled (burst / rate: 3 s with the defaults), so forgetting the least recent of 100,000 hands
    // nobody a token early unless 100,000 others came in that time.
    static constexpr std::size_t defaultCapacity = 100000;

    RateLimiter(double rate, double burst, std::size_t capacity = defaultCapacity);
    // Takes a token for the address's client if it has one. A rate of 0 lets everything through.
    bool allow(std::string_view address, Clock::time_point now);
    // Clients in the table.
    std::size_t tracked() const;

  private:
    struct Bucket {
        std::string key;
        double tokens;
        Clock::time_point updated;
    };
    using Recent = std::list<Bucket>;  // most recently seen first

    bool refilled(const Bucket& bucket, Clock::time_point now) const;

    double rate_, burst_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    Recent recent_;
    // Views into the keys held by `recent_`'s nodes, which never move.
    std::unordered_map<std::string_view, Recent::iterator> byKey_;
};

}  // namespace zorvik
