// An entry with leaf index i is held by the checkpoints of size > i and lacked by the rest. As i
// grows, cosignatures only move from the first group to the second, so the earliest of each suffix
// (made once) and a running latest of the prefix give both bounds at every step.
#include "record/bounds.hpp"

#include <algorithm>

#include "record/receipt.hpp"

namespace zorvik::record {

ArrivalBounds::ArrivalBounds(std::vector<Cosignature> cosignatures) : bySize_(std::move(cosignatures)) {
    std::stable_sort(bySize_.begin(), bySize_.end(),
                     [](const Cosignature& a, const Cosignature& b) { return a.size < b.size; });
    earliestFrom_.resize(bySize_.size());
    for (std::size_t k = bySize_.size(); k-- > 0;) {
        const bool later = k + 1 < bySize_.size() && bySize_[earliestFrom_[k + 1]].time <= bySize_[k].time;
        earliestFrom_[k] = later ? earliestFrom_[k + 1] : k;
    }
}

std::optional<OutOfBounds> ArrivalBounds::judge(std::int64_t index, std::int64_t arrivalUs) {
    while (passed_ < bySize_.size() && bySize_[passed_].size <= index) {
        if (!latestPassed_ || bySize_[passed_].time > bySize_[*latestPassed_].time) latestPassed_ = passed_;
        ++passed_;
    }
    // A witness's timestamp is its clock's whole second, so it saw the tree before the next second.
    if (passed_ < bySize_.size()) {
        const Cosignature& earliest = bySize_[earliestFrom_[passed_]];
        if (arrivalUs >= (earliest.time + 1 + witnessClockSkewSeconds) * 1000000)
            return OutOfBounds{index, arrivalUs, true, earliest};
    }
    if (latestPassed_) {
        const Cosignature& latest = bySize_[*latestPassed_];
        if (arrivalUs < (latest.time - maxMergeDelaySeconds - witnessClockSkewSeconds) * 1000000)
            return OutOfBounds{index, arrivalUs, false, latest};
    }
    return std::nullopt;
}

}  // namespace zorvik::record
