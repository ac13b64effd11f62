// The organisers' report: one self-contained HTML page (no scripts, nothing fetched) with the counts,
// the arrivals per minute around the stage end, the busiest addresses and the digests sent again.
// Everything but writeReport is pure, so that the counting and the page can be tested without a store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.hpp"
#include "store/store.hpp"

namespace zorvik {

// How much of the time around the stage end the plot shows.
constexpr std::int64_t plotMinutesBefore = 60;
constexpr std::int64_t plotMinutesAfter = 15;

struct AddressLine {
    std::string address;
    std::int64_t submissions = 0;
    std::int64_t digests = 0;  // distinct ones
    std::int64_t firstUs = 0, lastUs = 0;
};

struct RepeatedDigest {
    std::string digest;
    std::int64_t submissions = 0;
    std::vector<std::string> addresses;  // distinct, in the order they first sent it
    std::int64_t firstUs = 0, lastUs = 0;
    std::int64_t firstReceipt = 0;  // of the first arrival, the one at firstUs
};

// Whether a arrived before b: the earlier time, then the lower receipt. Receipts are handed out per
// batch, so with several instances they are unique but not in time order: the lowest receipt need not
// be the first arrival.
bool arrivedBefore(const Record& a, const Record& b);

// Arrivals per whole minute (UTC) over a window, and how many fell outside it.
struct ArrivalPlot {
    std::int64_t firstMinute = 0;        // minutes since 1970
    std::vector<std::int64_t> arrivals;  // one count per minute from firstMinute on
    std::int64_t before = 0, after = 0;
    bool aroundStageEnd = false;  // false: around the last arrival, as no stage end is set
};

struct Report {
    std::string source;  // the store's description
    std::int64_t submissions = 0, distinctDigests = 0, distinctAddresses = 0;
    std::int64_t firstUs = 0, lastUs = 0, lastReceipt = 0;
    std::optional<std::int64_t> stageEndUs;
    std::int64_t graceSeconds = 0;
    // With a stage end: how many came by the end, within the grace, and later (by hand or under
    // another configuration, as the service refuses those).
    std::int64_t byStageEnd = 0, withinGrace = 0, afterGrace = 0;
    std::optional<ArrivalPlot> plot;
    std::vector<AddressLine> busiest;
    std::vector<RepeatedDigest> repeated;
    std::int64_t repeatedDigests = 0;  // all digests sent more than once, listed or not
};

struct ReportLimits {
    std::size_t busiest = 20;
    std::size_t repeated = 200;
};

// Minutes since 1970 of a time in µs, rounded down (also before 1970).
std::int64_t minuteOf(std::int64_t microseconds);

// The plot's window: plotMinutesBefore minutes before the stage end's minute to plotMinutesAfter
// after the grace's last minute; without a stage end the same around the last arrival; nothing when
// there is neither.
std::optional<ArrivalPlot> arrivalsPerMinute(const std::map<std::int64_t, std::int64_t>& perMinute,
                                             std::optional<std::int64_t> stageEndUs,
                                             std::int64_t graceSeconds, std::optional<std::int64_t> lastUs);

// Collects what the report needs from the records, one at a time, in any order.
class ReportTally {
  public:
    ReportTally(std::optional<std::int64_t> stageEndUs, std::int64_t graceSeconds)
        : stageEndUs_(stageEndUs), graceSeconds_(graceSeconds) {}
    void add(const Record& record);
    Report finish(std::string source, const ReportLimits& limits = {}) const;

  private:
    struct DigestSeen {
        std::int64_t submissions = 0, lastUs = 0;
        Record first;                 // its first arrival
        std::vector<Record> senders;  // each address's first arrival
    };
    struct AddressSeen {
        std::int64_t submissions = 0, firstUs = 0, lastUs = 0;
        std::unordered_set<std::string> digests;
    };
    std::optional<std::int64_t> stageEndUs_;
    std::int64_t graceSeconds_;
    std::int64_t submissions_ = 0, firstUs_ = 0, lastUs_ = 0, lastReceipt_ = 0;
    std::int64_t byStageEnd_ = 0, withinGrace_ = 0, afterGrace_ = 0;
    std::unordered_map<std::string, DigestSeen> digests_;
    std::unordered_map<std::string, AddressSeen> addresses_;
    std::map<std::int64_t, std::int64_t> perMinute_;
};

// Text made safe for HTML element content and for quoted attribute values.
std::string htmlEscape(std::string_view text);

// The Polish noun form for a count: 1 zgłoszenie, 2 zgłoszenia, 5 zgłoszeń, 22 zgłoszenia.
std::string_view polishPlural(std::int64_t count, std::string_view one, std::string_view few,
                              std::string_view many);

std::string renderReport(const Report& report);

// Reads every submission from the store and writes the page.
void writeReport(Store& store, const Settings& settings, std::ostream& out);

}  // namespace zorvik
