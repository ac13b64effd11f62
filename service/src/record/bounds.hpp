// The bounds that witnesses' cosignatures put on the entries' arrival times. An arrival time is the
// organisers' word; a cosignature's time is a witness's. A witness that cosigned, at its time T, a
// checkpoint holding an entry saw the entry in by T, so the entry cannot have arrived after T. One
// that cosigned at T a checkpoint lacking the entry saw it not yet in, and the record promises every
// entry within the maximum merge delay of its arrival, so it cannot have arrived before T minus that
// delay. Pure: the cosignatures and the arrivals come in, the entries outside their bounds go out.
//
// Cost: the cosignatures sorted once by size, then one step per entry and per cosignature passed,
// since the entries come in tree order: n + k·log k for n entries and k cosignatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::record {

// How far a witness's clock may be from the service's before the bounds call an arrival a lie. Both
// clocks are set by NTP, which keeps them within well under a second of each other; 5 s also holds a
// witness whose clock has drifted for a few hours without it, and is small beside the minutes a lie
// about an arrival near the stage end would need to matter. The page keeps the same value
// (WITNESS_CLOCK_SKEW_SECONDS in rejestr.js).
inline constexpr std::int64_t witnessClockSkewSeconds = 5;

struct Cosignature {
    std::int64_t size = 0;   // of the checkpoint cosigned
    std::int64_t time = 0;   // the witness's timestamp, POSIX seconds
    std::string checkpoint;  // where it is, e.g. "checkpoints/300"
    std::string witness;     // the witness's name
};

struct OutOfBounds {
    std::int64_t index = 0;      // the entry's leaf index
    std::int64_t arrivalUs = 0;  // the entry's arrival time
    bool late = false;  // arrived after a cosignature holding it; otherwise too early for one lacking it
    Cosignature by;     // the bounding cosignature: the earliest holding it, or the latest lacking it
};

class ArrivalBounds {
  public:
    explicit ArrivalBounds(std::vector<Cosignature> cosignatures);
    // Each entry once, in index order from 0.
    std::optional<OutOfBounds> judge(std::int64_t index, std::int64_t arrivalUs);

  private:
    std::vector<Cosignature> bySize_;          // ascending size
    std::vector<std::size_t> earliestFrom_;    // [k]: the earliest of bySize_[k…]
    std::size_t passed_ = 0;                   // bySize_[0, passed_) lack the current entry
    std::optional<std::size_t> latestPassed_;  // the latest of those
};

}  // namespace zorvik::record
