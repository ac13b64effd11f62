// The witnesses' bounds on arrival times, on made-up cosignatures: each entry against the earliest
// cosignature holding it and the latest lacking it, the whole second and the skew at their edges.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "record/bounds.hpp"
#include "record/receipt.hpp"

namespace {

using namespace zorvik::record;

// Arrivals are counted in microseconds and cosignature times in whole seconds, so each limit below
// is worked out in seconds and multiplied by this before the last microsecond is taken off.
constexpr std::int64_t second = 1000000;
constexpr std::int64_t t0 = 1795219200;  // 2026-11-21T00:00:00Z
// The skew and the delay are the constants the judging code is built with, so the edge cases move
// along with them. The case of entry 5 has a fixed arrival, though, and is too early only while
// delay and skew together stay under 66 seconds (200 − 134).
constexpr std::int64_t skew = witnessClockSkewSeconds;
constexpr std::int64_t delay = maxMergeDelaySeconds;

// Out of size order, two witnesses: entries 0–1 are held by sizes 2, 4 and 6, entries 2–3 by 4 and
// 6, entries 4–5 by 6 alone, entries from 6 by none.
const std::vector<Cosignature> cosignatures = {
    {.size = 6, .time = t0 + 300, .checkpoint = "checkpoints/6", .witness = "b"},
    {.size = 2, .time = t0 + 130, .checkpoint = "checkpoints/2", .witness = "b"},
    {.size = 4, .time = t0 + 200, .checkpoint = "checkpoints/4", .witness = "b"},
    {.size = 4, .time = t0 + 150, .checkpoint = "checkpoints/4", .witness = "a"},
    {.size = 2, .time = t0 + 100, .checkpoint = "checkpoints/2", .witness = "a"},
};

struct Case {
    const char* what;
    std::int64_t index;
    std::int64_t arrivalUs;
    // True is an arrival past the upper limit, false one before the lower limit.
    std::optional<bool> late;  // nothing: within bounds
    // This and the witness stay empty in a case within bounds, where the loop moves on before
    // comparing them.
    std::string checkpoint;    // of the bounding cosignature
    std::string witness;
};

// A size holds the entries whose index is below it. Entry 1 is first held at +100, so an arrival
// at 101 + skew seconds is already late, and one microsecond less is not. Entry 2 is last lacked
// at +130, so 130 − delay − skew is still accepted, and one microsecond less is too early.
TEST(RecordArrivalBounds, EachEntryAgainstTheEarliestHoldingAndTheLatestLacking) {
    const std::vector<Case> cases = {
        {.what = "long before every cosignature", .index = 0, .arrivalUs = (t0 - 3600) * second},
        {.what = "within the whole second and the skew",
         .index = 0,
         .arrivalUs = (t0 + 100 + 1 + skew) * second - 1},
        {.what = "just past them",
         .index = 1,
         .arrivalUs = (t0 + 100 + 1 + skew) * second,
         .late = true,
         .checkpoint = "checkpoints/2",
         .witness = "a"},
        {.what = "lacked at +130, in by the merge delay and the skew",
         .index = 2,
         .arrivalUs = (t0 + 130 - delay - skew) * second},
        {.what = "lacked at +130, earlier than the delay allows",
         .index = 2,
         .arrivalUs = (t0 + 130 - delay - skew) * second - 1,
         .late = false,
         .checkpoint = "checkpoints/2",
         .witness = "b"},
        {.what = "held first by a's cosignature of size 4, not b's",
         .index = 3,
         .arrivalUs = (t0 + 150 + 1 + skew) * second,
         .late = true,
         .checkpoint = "checkpoints/4",
         .witness = "a"},
        {.what = "held by size 6 alone", .index = 4, .arrivalUs = (t0 + 300) * second},
        {.what = "lacked by size 4 at +200, the latest lacking it",
         .index = 5,
         .arrivalUs = (t0 + 134) * second,
         .late = false,
         .checkpoint = "checkpoints/4",
         .witness = "b"},
        {.what = "in no checkpoint cosigned, long after them all",
         .index = 6,
         .arrivalUs = (t0 + 9000) * second},
        {.what = "in no checkpoint cosigned, too early",
         .index = 7,
         .arrivalUs = (t0 + 100) * second,
         .late = false,
         .checkpoint = "checkpoints/6",
         .witness = "b"},
    };
    ArrivalBounds bounds(cosignatures);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<OutOfBounds> wrong = bounds.judge(c.index, c.arrivalUs);
        // This has to stop the test on a mismatch: past it, a judgement and an expected side are
        // either both present or both absent, which is what lets the lines below dereference them.
        ASSERT_EQ(wrong.has_value(), c.late.has_value());
        if (!wrong) continue;
        EXPECT_EQ(wrong->index, c.index);
        EXPECT_EQ(wrong->arrivalUs, c.arrivalUs);
        EXPECT_EQ(wrong->late, *c.late);
        EXPECT_EQ(wrong->by.checkpoint, c.checkpoint);
        EXPECT_EQ(wrong->by.witness, c.witness);
    }
}

// With no cosignature there is neither an earliest holder nor a latest lacker, so even an arrival
// at the epoch passes.
TEST(RecordArrivalBounds, NoCosignaturesBoundNothing) {
    ArrivalBounds bounds({});
    EXPECT_FALSE(bounds.judge(0, 0));
    EXPECT_FALSE(bounds.judge(1, t0 * second));
}

}  // namespace
