// The organisers' report without a store: counting, the per-minute bins and the page's escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "config.hpp"
#include "report/report.hpp"

namespace {

using zorvik::parseUtc;

// Microseconds, as parseUtc returns them, while the grace given to a tally is in seconds. With a
// grace of 120 the late window closes at 2026-11-21T00:01:59Z.
const std::int64_t stageEnd = parseUtc("2026-11-20T23:59:59Z");

// One letter repeated to the length of a SHA-256 in hex, so digests are told apart, and sorted, by
// that letter alone.
std::string digestOf(char c) {
    return std::string(64, c);
}

// The time goes through parseUtc, so a case can place an arrival to the microsecond by writing a
// fraction.
zorvik::Record record(std::int64_t receipt, const std::string& time, const std::string& digest,
                      const std::string& address) {
    zorvik::Record r;
    r.receipt = receipt;
    r.receivedUs = parseUtc(time);
    r.digest = digest;
    r.address = address;
    return r;
}

// The fields of a busiest line that the cases check, copied out so that a whole list can be
// compared at once. Vector equality also checks the order of the lines.
struct Busy {
    std::string address;
    std::int64_t submissions, digests;
    bool operator==(const Busy&) const = default;
};

struct Repeat {
    std::string digest;
    std::int64_t submissions;
    // In order of each address's first arrival with this digest, without duplicates.
    std::vector<std::string> addresses;
    bool operator==(const Repeat&) const = default;
};

// The cases below fill this by position, so a field added or moved here shifts the meaning of the
// bare numbers in every one of them.
struct CountCase {
    std::string name;
    std::vector<zorvik::Record> records;
    std::int64_t submissions, digests, addresses;
    // These three split the submissions without overlap, so in each case they add up to the total.
    std::int64_t byEnd, withinGrace, afterGrace;  // stage end 23:59:59, grace 120 s
    std::vector<Busy> busiest;                    // at most 2 listed
    // Only digests that arrived more than once; a digest seen once counts as distinct but has no
    // line here.
    std::vector<Repeat> repeated;
};

TEST(ReportTally, CountsWhatArrived) {
    const std::string a = digestOf('a'), b = digestOf('b'), c = digestOf('c');
    const CountCase cases[] = {
        {"nothing", {}, 0, 0, 0, 0, 0, 0, {}, {}},
        {"one",
         {record(1, "2026-11-20T12:00:00Z", a, "198.51.100.7")},
         1,
         1,
         1,
         1,
         0,
         0,
         {{"198.51.100.7", 1, 1}},
         {}},
        {"the same digest again, from the same address and from another",
         {record(1, "2026-11-20T12:00:00Z", a, "198.51.100.7"),
          record(2, "2026-11-20T12:01:00Z", a, "198.51.100.7"),
          record(3, "2026-11-20T12:02:00Z", a, "2001:db8::1"),
          record(4, "2026-11-20T12:03:00Z", b, "2001:db8::1")},
         4,
         2,
         2,
         4,
         0,
         0,
         {{"198.51.100.7", 2, 1}, {"2001:db8::1", 2, 2}},
         {{a, 3, {"198.51.100.7", "2001:db8::1"}}}},
        {"busiest first, then by address; only two listed",
         {record(1, "2026-11-20T12:00:00Z", a, "203.0.113.9"),
          record(2, "2026-11-20T12:00:01Z", b, "203.0.113.9"),
          record(3, "2026-11-20T12:00:02Z", c, "192.0.2.1"),
          record(4, "2026-11-20T12:00:03Z", digestOf('d'), "unix"),
          record(5, "2026-11-20T12:00:04Z", digestOf('e'), "192.0.2.1")},
         5,
         5,
         3,
         5,
         0,
         0,
         {{"192.0.2.1", 2, 2}, {"203.0.113.9", 2, 2}},
         {}},
        {"more repeats come first, then the earlier one",
         {record(1, "2026-11-20T12:00:00Z", b, "192.0.2.1"),
          record(2, "2026-11-20T12:00:00Z", a, "192.0.2.1"),
          record(3, "2026-11-20T12:00:00Z", a, "192.0.2.1"),
          record(4, "2026-11-20T12:00:00Z", b, "192.0.2.1"),
          record(5, "2026-11-20T12:00:00Z", c, "192.0.2.1"),
          record(6, "2026-11-20T12:00:00Z", c, "192.0.2.1"),
          record(7, "2026-11-20T12:00:00Z", c, "192.0.2.1")},
         7,
         3,
         1,
         7,
         0,
         0,
         {{"192.0.2.1", 7, 3}},
         {{c, 3, {"192.0.2.1"}}, {b, 2, {"192.0.2.1"}}, {a, 2, {"192.0.2.1"}}}},
        {"at the end, at the end of the grace, and a microsecond later",
         {record(1, "2026-11-20T23:59:59Z", a, "192.0.2.1"),
          record(2, "2026-11-21T00:00:00Z", b, "192.0.2.1"),
          record(3, "2026-11-21T00:01:59Z", c, "192.0.2.1"),
          record(4, "2026-11-21T00:01:59.000001Z", digestOf('d'), "192.0.2.1")},
         4,
         4,
         1,
         1,
         2,
         1,
         {{"192.0.2.1", 4, 4}},
         {}},
    };
    // Inside this loop c is the case and hides the digest c used in the table above.
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        zorvik::ReportTally tally(stageEnd, 120);
        for (const zorvik::Record& r : c.records) tally.add(r);
        // The cut at 2 is part of what the cases expect. The limit of 10 is above the number of
        // repeated digests in any case, so that list comes back whole.
        zorvik::Report report = tally.finish("test", {.busiest = 2, .repeated = 10});
        EXPECT_EQ(report.submissions, c.submissions);
        EXPECT_EQ(report.distinctDigests, c.digests);
        EXPECT_EQ(report.distinctAddresses, c.addresses);
        EXPECT_EQ(report.byStageEnd, c.byEnd);
        EXPECT_EQ(report.withinGrace, c.withinGrace);
        EXPECT_EQ(report.afterGrace, c.afterGrace);
        std::vector<Busy> busiest;
        for (const auto& line : report.busiest)
            busiest.push_back({line.address, line.submissions, line.digests});
        EXPECT_EQ(busiest, c.busiest);
        std::vector<Repeat> repeated;
        for (const auto& line : report.repeated)
            repeated.push_back({line.digest, line.submissions, line.addresses});
        EXPECT_EQ(repeated, c.repeated);
        // Holds only while the list is uncut: the count covers all repeated digests, and the
        // expected list stands in for it because no case reaches the limit of 10.
        EXPECT_EQ(report.repeatedDigests, static_cast<std::int64_t>(c.repeated.size()));
    }
}

TEST(ReportTally, ListsAreCutButCountsAreNot) {
    // No stage end and no grace: the counts and the cutting of lists must work without either.
    zorvik::ReportTally tally(std::nullopt, 0);
    for (int i = 0; i < 6; ++i) {
        const std::string address = "192.0.2." + std::to_string(i);
        // Receipts run from 1 to 12, two for each i: 1 and 2 for the first address, 11 and 12 for
        // the last. Each address sends its own digest, 'a' to 'f', twice, which makes 6 addresses
        // and 6 repeated digests.
        tally.add(record(2 * i + 1, "2026-11-20T12:00:00Z", digestOf(static_cast<char>('a' + i)), address));
        tally.add(record(2 * i + 2, "2026-11-20T12:00:01Z", digestOf(static_cast<char>('a' + i)), address));
    }
    zorvik::Report report = tally.finish("test", {.busiest = 4, .repeated = 3});
    EXPECT_EQ(report.submissions, 12);
    EXPECT_EQ(report.distinctAddresses, 6);
    EXPECT_EQ(report.busiest.size(), 4u);
    EXPECT_EQ(report.repeated.size(), 3u);
    EXPECT_EQ(report.repeatedDigests, 6);
    // The last row added has receipt 2 * 5 + 2 = 12, which is also the highest.
    EXPECT_EQ(report.lastReceipt, 12);
    std::string page = zorvik::renderReport(report);
    // The page states what the cut left out: 6 addresses less 4 listed, and below it 6 digests
    // less 3 listed. The space after the number keeps 2 from matching the start of a longer one
    // such as 20.
    EXPECT_NE(page.find("Pozostałe adresy: 2 "), std::string::npos);
    EXPECT_NE(page.find("Pozostałe powtórzone skróty: 3 "), std::string::npos);
}

TEST(ArrivedBefore, TimeFirstThenReceipt) {
    struct Case {
        std::string name;
        zorvik::Record a, b;
        bool before;
    };
    const std::string d = digestOf('a');
    // Time decides and the receipt only breaks a tie. A row is not before itself, which keeps this
    // a strict order, as sorting algorithms require of a comparison.
    const Case cases[] = {
        {"earlier time, higher receipt", record(9, "2026-11-20T12:00:01Z", d, "x"),
         record(5, "2026-11-20T12:00:02Z", d, "x"), true},
        {"later time, lower receipt", record(5, "2026-11-20T12:00:02Z", d, "x"),
         record(9, "2026-11-20T12:00:01Z", d, "x"), false},
        {"same time, lower receipt", record(5, "2026-11-20T12:00:01Z", d, "x"),
         record(9, "2026-11-20T12:00:01Z", d, "x"), true},
        {"the same row", record(5, "2026-11-20T12:00:01Z", d, "x"), record(5, "2026-11-20T12:00:01Z", d, "x"),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(zorvik::arrivedBefore(c.a, c.b), c.before) << c.name;
}

// Receipts are handed out per batch: with two instances they are unique but not in time order. The
// first of a digest is the row that arrived first, shown with its own receipt, whatever the order the
// rows come in.
TEST(ReportTally, FirstArrivalIsOneRowWhateverTheReceipts) {
    const std::string a = digestOf('a'), b = digestOf('b');
    // Neither the lowest receipt nor the first row fed in is a safe guess at the first arrival.
    // For a, receipt 9 came at second 1, ahead of 5 and 7. For b, receipts 6 and 8 tie at second
    // 5, while 4, the lowest of all, came last.
    std::vector<zorvik::Record> records{record(5, "2026-11-20T12:00:02Z", a, "198.51.100.5"),
                                        record(9, "2026-11-20T12:00:01Z", a, "198.51.100.9"),
                                        record(7, "2026-11-20T12:00:03Z", a, "198.51.100.5"),
                                        record(6, "2026-11-20T12:00:05Z", b, "192.0.2.1"),
                                        record(8, "2026-11-20T12:00:05Z", b, "192.0.2.2"),
                                        record(4, "2026-11-20T12:00:06Z", b, "192.0.2.1")};
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order == 0 ? "by receipt" : "reversed");
        // Receipts are unique here, so each direction gives exactly one order and the two passes
        // feed the same rows in opposite sequence.
        std::sort(records.begin(), records.end(), [&](const zorvik::Record& x, const zorvik::Record& y) {
            return order == 0 ? x.receipt < y.receipt : x.receipt > y.receipt;
        });
        zorvik::ReportTally tally(stageEnd, 120);
        for (const zorvik::Record& r : records) tally.add(r);
        zorvik::Report report = tally.finish("test");
        // Fatal on a mismatch, because both elements are taken by index below.
        ASSERT_EQ(report.repeated.size(), 2u);
        const zorvik::RepeatedDigest& first = report.repeated[0];  // both 3 times; a arrived first
        EXPECT_EQ(first.digest, a);
        EXPECT_EQ(first.firstUs, parseUtc("2026-11-20T12:00:01Z"));
        EXPECT_EQ(first.firstReceipt, 9);
        EXPECT_EQ(first.lastUs, parseUtc("2026-11-20T12:00:03Z"));
        // By arrival, not by text or receipt: .9 came at second 1 and .5 at second 2, though .5
        // sorts first and has the lower receipt. Its second arrival, at second 3, adds no further
        // entry.
        EXPECT_EQ(first.addresses, (std::vector<std::string>{"198.51.100.9", "198.51.100.5"}));
        const zorvik::RepeatedDigest& second = report.repeated[1];  // a tie in time: the lower receipt
        // Fed by receipt, the tally meets 4 first and must give it up for 6, which arrived a
        // second earlier; the tie with 8 then goes to the lower number.
        EXPECT_EQ(second.firstReceipt, 6);
        EXPECT_EQ(second.addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
        EXPECT_NE(zorvik::renderReport(report).find("2026-11-20 12:00:01 UTC (nr 9)"), std::string::npos);
    }
}

// Plain integer division would not pass: it truncates towards zero, so -1 would land in minute 0
// together with 0. Rounding down keeps every minute exactly 60'000'000 microseconds wide on both
// sides of zero.
TEST(MinuteOf, RoundsDown) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},
        {59'999'999, 0},
        {60'000'000, 1},
        {-1, -1},
        {-60'000'000, -1},
        {-60'000'001, -2},
        {parseUtc("2026-11-20T23:59:59.999999Z"), parseUtc("2026-11-20T23:59:00Z") / 60'000'000},
    };
    for (const auto& [microseconds, minute] : cases)
        EXPECT_EQ(zorvik::minuteOf(microseconds), minute) << microseconds;
}

struct BinCase {
    std::string name;
    std::optional<std::string> stageEnd;
    // In seconds, unlike the microseconds of parsed times.
    std::int64_t grace;
    std::vector<std::string> arrivals;
    // Both minutes belong to the window.
    std::string firstMinute, lastMinute;       // of the window
    std::map<std::string, std::int64_t> bins;  // minute -> arrivals, the rest zero
    // Arrivals outside the window are counted here instead of being dropped.
    std::int64_t before, after;
};

TEST(ArrivalsPerMinute, WindowAroundTheEnd) {
    // In the first case the end falls in minute 23:59, and 60 minutes back is 22:59. The grace
    // ends at 00:01:59, in minute 00:01, and 15 more is 00:16. So 22:58:59.999999 counts as
    // before, 00:16:59.999999 is in the last bin and 00:17:00 counts as after. Without an end the
    // last arrival takes its place: 10:30:10 gives 09:30 to 10:45.
    const BinCase cases[] = {
        {"an hour before the end's minute to a quarter after the grace's",
         "2026-11-20T23:59:59Z",
         120,
         {"2026-11-20T22:58:59.999999Z", "2026-11-20T22:59:00Z", "2026-11-20T23:59:01Z",
          "2026-11-20T23:59:58Z", "2026-11-21T00:01:30Z", "2026-11-21T00:16:59.999999Z",
          "2026-11-21T00:17:00Z"},
         "2026-11-20T22:59:00Z",
         "2026-11-21T00:16:00Z",
         {{"2026-11-20T22:59:00Z", 1},
          {"2026-11-20T23:59:00Z", 2},
          {"2026-11-21T00:01:00Z", 1},
          {"2026-11-21T00:16:00Z", 1}},
         1,
         1},
        {"an end on the minute, no grace",
         "2026-11-21T00:00:00Z",
         0,
         {"2026-11-20T23:00:00Z", "2026-11-21T00:00:00Z", "2026-11-21T00:15:30Z"},
         "2026-11-20T23:00:00Z",
         "2026-11-21T00:15:00Z",
         {{"2026-11-20T23:00:00Z", 1}, {"2026-11-21T00:00:00Z", 1}, {"2026-11-21T00:15:00Z", 1}},
         0,
         0},
        {"no end: around the last arrival",
         std::nullopt,
         0,
         {"2026-11-19T08:00:00Z", "2026-11-20T10:00:00Z", "2026-11-20T10:30:10Z"},
         "2026-11-20T09:30:00Z",
         "2026-11-20T10:45:00Z",
         {{"2026-11-20T10:00:00Z", 1}, {"2026-11-20T10:30:00Z", 1}},
         1,
         0},
        {"nothing at all, with an end: an empty window",
         "2026-11-20T23:59:59Z",
         0,
         {},
         "2026-11-20T22:59:00Z",
         "2026-11-21T00:14:00Z",
         {},
         0,
         0},
    };
    for (const BinCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::int64_t, std::int64_t> perMinute;
        // Stays empty when a case has no arrivals; the plot then depends on the stage end alone.
        std::optional<std::int64_t> last;
        for (const std::string& time : c.arrivals) {
            ++perMinute[zorvik::minuteOf(parseUtc(time))];
            // For the first arrival value_or yields that same time, so it becomes the maximum
            // without a special case.
            last = std::max(last.value_or(parseUtc(time)), parseUtc(time));
        }
        auto plot = zorvik::arrivalsPerMinute(
            perMinute, c.stageEnd ? std::optional(parseUtc(*c.stageEnd)) : std::nullopt, c.grace, last);
        // The optional is dereferenced from here on, so an absent plot has to stop the test.
        ASSERT_TRUE(plot);
        const std::int64_t first = zorvik::minuteOf(parseUtc(c.firstMinute));
        EXPECT_EQ(plot->firstMinute, first);
        // One more than the difference, since both end minutes have a bin: 22:59 to 00:16 is 77
        // minutes apart and makes 78 bins.
        ASSERT_EQ(static_cast<std::int64_t>(plot->arrivals.size()),
                  zorvik::minuteOf(parseUtc(c.lastMinute)) - first + 1);
        std::vector<std::int64_t> expected(plot->arrivals.size(), 0);
        // A bin's index is its distance from the first minute. If a case names a minute outside
        // the window, at() throws instead of writing elsewhere; a negative distance becomes a huge
        // index and is caught too.
        for (const auto& [minute, arrivals] : c.bins)
            expected.at(static_cast<std::size_t>(zorvik::minuteOf(parseUtc(minute)) - first)) = arrivals;
        EXPECT_EQ(plot->arrivals, expected);
        EXPECT_EQ(plot->before, c.before);
        EXPECT_EQ(plot->after, c.after);
        EXPECT_EQ(plot->aroundStageEnd, c.stageEnd.has_value());
    }
}

// With neither an end nor a last arrival there is nothing to place the window around, so the
// result is empty rather than a plot of zeros.
TEST(ArrivalsPerMinute, NoEndAndNoArrivalsNoPlot) {
    EXPECT_FALSE(zorvik::arrivalsPerMinute({}, std::nullopt, 0, std::nullopt));
}

TEST(HtmlEscape, EveryMarkupCharacter) {
    // Text that already looks escaped is escaped again, so "&amp;" shows on the page as those five
    // characters. It follows that the ampersands the function itself writes must not be escaped a
    // second time: "<" gives "&lt;", not "&amp;lt;". Letters outside ASCII pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"198.51.100.7", "198.51.100.7"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        {"it's", "it&#39;s"},
        {"zgłoszeń…", "zgłoszeń…"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(zorvik::htmlEscape(text), escaped) << text;
}

TEST(PolishPlural, FormsByCount) {
    // The singular is for exactly 1, so 1001 takes the third form. A last digit of 2 to 4 takes
    // the second form, as in 22 and 104, unless the last two digits are 12 to 14, as in 112.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "zgłoszeń"},     {1, "zgłoszenie"}, {2, "zgłoszenia"},   {4, "zgłoszenia"},  {5, "zgłoszeń"},
        {11, "zgłoszeń"},    {12, "zgłoszeń"},  {14, "zgłoszeń"},    {21, "zgłoszeń"},   {22, "zgłoszenia"},
        {104, "zgłoszenia"}, {112, "zgłoszeń"}, {122, "zgłoszenia"}, {1001, "zgłoszeń"},
    };
    for (const auto& [n, form] : cases)
        EXPECT_EQ(zorvik::polishPlural(n, "zgłoszenie", "zgłoszenia", "zgłoszeń"), form) << n;
}

// Whatever the store holds reaches the page only as text, and the page fetches and runs nothing.
TEST(RenderReport, StoreTextIsEscapedAndNothingIsFetched) {
    const std::string hostileAddress = "<script>alert('a')</script>";
    const std::string hostileDigest = "\"><img src=x onerror=alert(1)>";
    zorvik::ReportTally tally(stageEnd, 120);
    // The first two rows share minute 23:58 and a digest, so the hostile digest is listed as
    // repeated and both hostile strings have a place on the page. The third arrives 31 seconds
    // after the end, inside the grace.
    tally.add(record(1, "2026-11-20T23:58:10Z", hostileDigest, hostileAddress));
    tally.add(record(2, "2026-11-20T23:58:20Z", hostileDigest, "192.0.2.1"));
    tally.add(record(3, "2026-11-21T00:00:30Z", digestOf('a'), "192.0.2.1"));
    // The name of the source is printed too, so it carries markup of its own to be escaped.
    const std::string page = zorvik::renderReport(tally.finish("sqlite /srv/<zorvik>.sqlite3"));

    // Searched without the closing bracket, so that a tag with attributes would be found as well.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<zorvik>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;a&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.find("sqlite /srv/&lt;zorvik&gt;.sqlite3"), std::string::npos);
    // The only address in the page is the SVG namespace, which is a name and is never fetched.
    std::string withoutNamespace =
        std::regex_replace(page, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
    EXPECT_EQ(withoutNamespace.find("http:"), std::string::npos);
    EXPECT_EQ(withoutNamespace.find("https:"), std::string::npos);
    // Also catches addresses that leave out the scheme, such as those starting with two slashes.
    // The source name above must therefore contain no double slash itself.
    EXPECT_EQ(withoutNamespace.find("//"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);

    // One bar per minute that had arrivals, with its count, and both markers.
    std::map<std::string, std::string> bars;
    // Depends on the order of the attributes in the page: class, then data-minute, then
    // data-count. Changing that order in the renderer means changing this pattern.
    const std::regex bar("<rect class=\"bar\" data-minute=\"([^\"]+)\" data-count=\"([0-9]+)\"");
    // The iterator refers to both the page and the pattern, so both are named objects that outlive
    // the loop. A default-constructed iterator marks the end.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), bar); it != std::sregex_iterator(); ++it)
        bars[(*it)[1]] = (*it)[2];
    // A bar drawn for an empty minute, such as 23:59, would appear as an extra entry and fail the
    // comparison.
    EXPECT_EQ(bars,
              (std::map<std::string, std::string>{{"2026-11-20T23:58Z", "2"}, {"2026-11-21T00:00Z", "1"}}));
    EXPECT_NE(page.find("<g id=\"stage-end\">"), std::string::npos);
    EXPECT_NE(page.find("<g id=\"grace\">"), std::string::npos);
    EXPECT_NE(page.find("<strong id=\"submissions\">3</strong>"), std::string::npos);
    EXPECT_NE(page.find("<strong id=\"within-grace\">1</strong>"), std::string::npos);
}

}  // namespace
