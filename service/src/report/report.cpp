/*
 * Turns the stored submission records into one self-contained HTML page in Polish, with its style
 * sheet and an SVG plot inline. Data flows one way: each record is added to a tally that keeps
 * running counts per minute, digest and address; finishing the tally gives a plain report with
 * sorted, shortened lists; rendering joins that report's sections into text and computes no
 * statistics of its own. Times stay in microseconds since the Unix epoch and are grouped into
 * whole UTC minutes, the unit of the plot. Finishing reads the tally without changing it, so it
 * reflects the records added up to that call.
 */
#include "report/report.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zorvik {
namespace {

constexpr std::int64_t microsecondsPerMinute = 60'000'000;

// Rounds towards minus infinity, where C++ division rounds towards zero. With a divisor of
// 60'000'000, -1 gives -1 and not 0, so the microsecond before the epoch does not share a minute
// with the one after it. The correction looks only at the sign of the value, so the divisor must
// be positive.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Takes minutes since the epoch, not microseconds. gmtime_r fills the caller's own struct, so no
// static buffer is shared between threads.
std::tm utcOfMinute(std::int64_t minute) {
    std::time_t seconds = static_cast<std::time_t>(minute * 60);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

// "23:59" on the plot's axis.
std::string clockOfMinute(std::int64_t minute) {
    std::tm tm = utcOfMinute(minute);
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return text;
}

// "2026-11-20T23:59Z": what a bar stands for, readable by machines too.
std::string isoOfMinute(std::int64_t minute) {
    std::tm tm = utcOfMinute(minute);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return text;
}

// One decimal place is a tenth of a drawing unit, fine enough for a plot 960 units wide, and keeps
// the SVG short.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string count(std::int64_t value) {
    return std::to_string(value);
}

// The result is already escaped, so callers put it into the page as it is; escaping it again would
// show the entities as text.
std::string when(std::int64_t microseconds) {
    return htmlEscape(formatUtc(microseconds, false));
}

// The smallest of 1, 2, 5, 10, 20, 50, ... that splits 0..max into at most `most` steps.
std::int64_t niceStep(std::int64_t max, std::int64_t most) {
    // Tries 1, 2, 5, then 10, 20, 50 and so on, in rising order, so the first that fits is the
    // smallest. For max 37 and most 5, a step of 5 reaches only 25, while 10 reaches 50 and is
    // returned. `most` must be positive, or a positive max is never reached.
    for (std::int64_t scale = 1;; scale *= 10)
        for (std::int64_t base : {1, 2, 5})
            if (base * scale * most >= max) return base * scale;
}

// Where things go on the plot: the drawing's size, the plotting area inside it, and the scales.
struct PlotFrame {
    static constexpr double width = 960, height = 320, left = 56, right = 16, top = 28, bottom = 44;
    // The plotting area comes to 888 by 248 units, with its baseline at y = 276.
    static constexpr double plotWidth = width - left - right, plotHeight = height - top - bottom;
    static constexpr double baseline = top + plotHeight;

    // The plot needs at least one minute: with no arrivals vector entries, max_element would
    // return an end iterator that is dereferenced here, and `slot` would divide by zero. Members
    // are initialised in the order they are declared, not in the order of this list, so `highest`
    // must stay declared before `step`, `step` before `yMax`, and `minutes` before `slot`.
    explicit PlotFrame(const ArrivalPlot& plot)
        : firstMinute(plot.firstMinute),
          minutes(static_cast<std::int64_t>(plot.arrivals.size())),
          highest(*std::max_element(plot.arrivals.begin(), plot.arrivals.end())),
          step(niceStep(std::max<std::int64_t>(highest, 1), 5)),
          yMax(std::max<std::int64_t>(1, (highest + step - 1) / step) * step),
          slot(plotWidth / static_cast<double>(minutes)) {}

    // Linear and not clamped: the start of the first minute falls at x = 56, the end of the last
    // at 944, and a time outside the window lands outside the plotting area. Callers pass only
    // times they know to be within the window.
    double xOf(std::int64_t microseconds) const {
        return left + static_cast<double>(microseconds - firstMinute * microsecondsPerMinute) /
                          static_cast<double>(minutes * microsecondsPerMinute) * plotWidth;
    }
    double xOfMinute(std::int64_t minute) const { return xOf(minute * microsecondsPerMinute); }
    // SVG's y grows downwards, so the value is subtracted from the bottom: 0 lies at 276, yMax at
    // 28, and 20 out of 40 at 152.
    double yOf(std::int64_t value) const {
        return top + plotHeight - static_cast<double>(value) / static_cast<double>(yMax) * plotHeight;
    }

    std::int64_t firstMinute, minutes, highest;
    std::int64_t step;  // between the grid's lines
    std::int64_t yMax;  // the top of the count axis, a whole number of steps
    double slot;        // the width of one minute
};

// The grace as a band, drawn first so that the bars cover it.
std::string graceBand(const PlotFrame& frame, std::int64_t stageEndUs, std::int64_t graceSeconds) {
    const double from = frame.xOf(stageEndUs);
    // The grace is in seconds and the scale in microseconds. The label starts just right of the
    // band, so that a short grace need not hold its text.
    const double to = frame.xOf(stageEndUs + graceSeconds * 1'000'000);
    return "<g id=\"grace\"><rect class=\"grace\" x=\"" + number(from) + "\" y=\"" + number(frame.top) +
           "\" width=\"" + number(to - from) + "\" height=\"" + number(frame.plotHeight) + "\"/><text x=\"" +
           number(to + 4) + "\" y=\"" + number(frame.top + 12) + "\">czas dodatkowy (" + count(graceSeconds) +
           " s)</text></g>\n";
}

// Horizontal grid with the counts.
std::string countGrid(const PlotFrame& frame) {
    std::string svg;
    // yMax is a multiple of the step, so the last line falls exactly on the top edge of the
    // plotting area.
    for (std::int64_t value = 0; value <= frame.yMax; value += frame.step) {
        const double y = frame.yOf(value);
        svg += "<line class=\"grid\" x1=\"" + number(frame.left) + "\" x2=\"" +
               number(frame.left + frame.plotWidth) + "\" y1=\"" + number(y) + "\" y2=\"" + number(y) +
               "\"/><text class=\"y\" x=\"" + number(frame.left - 6) + "\" y=\"" + number(y + 4) + "\">" +
               count(value) + "</text>\n";
    }
    return svg;
}

// A label every few minutes, on round clock times, and the axis's name.
std::string timeLabels(const PlotFrame& frame) {
    // Takes the first interval whose integer quotient is 14 or less, which means at most 15
    // labels. For 75 minutes, 5 gives 15 and is too dense, so 10 is taken. A window too long for
    // all of them keeps the last candidate, one label a day.
    std::int64_t every = 1;
    for (std::int64_t candidate : {1, 2, 5, 10, 15, 30, 60, 120, 240, 720, 1440}) {
        every = candidate;
        if (frame.minutes / candidate <= 14) break;
    }
    std::string svg;
    for (std::int64_t minute = frame.firstMinute; minute < frame.firstMinute + frame.minutes; ++minute) {
        // Minutes are counted from midnight UTC of the epoch and each candidate divides the 1440
        // minutes of a day, so multiples of it fall on the same clock times every day: with 10, on
        // :00, :10, :20. A new candidate should divide 1440 too.
        if (minute % every != 0) continue;
        const double x = frame.xOfMinute(minute);
        svg += "<line class=\"tick\" x1=\"" + number(x) + "\" x2=\"" + number(x) + "\" y1=\"" +
               number(frame.baseline) + "\" y2=\"" + number(frame.baseline + 5) +
               "\"/><text class=\"x\" x=\"" + number(x) + "\" y=\"" + number(frame.baseline + 18) + "\">" +
               clockOfMinute(minute) + "</text>\n";
    }
    return svg + "<text class=\"x\" x=\"" + number(frame.left + frame.plotWidth / 2) + "\" y=\"" +
           number(frame.height - 4) + "\">czas UTC (minuty)</text>\n";
}

// One bar for each minute with arrivals; its title and data attributes say what it stands for.
std::string arrivalBars(const PlotFrame& frame, const ArrivalPlot& plot) {
    // Bars wider than 4 units give up one unit on each side to stand apart. Narrower ones, from
    // 222 minutes in the window upwards, fill their slot, since trimming would leave little or
    // nothing of them.
    const double gap = frame.slot > 4 ? 1 : 0;
    std::string svg;
    for (std::size_t i = 0; i < plot.arrivals.size(); ++i) {
        const std::int64_t arrivals = plot.arrivals[i];
        if (arrivals == 0) continue;
        const std::int64_t minute = plot.firstMinute + static_cast<std::int64_t>(i);
        // A bar starts at the left edge of its minute, so an arrival at 12:05:59 is counted in the
        // bar that begins at 12:05.
        const double x = frame.xOfMinute(minute);
        const double y = frame.yOf(arrivals);
        svg += "<rect class=\"bar\" data-minute=\"" + isoOfMinute(minute) + "\" data-count=\"" +
               count(arrivals) + "\" x=\"" + number(x + gap) + "\" y=\"" + number(y) + "\" width=\"" +
               number(frame.slot - 2 * gap) + "\" height=\"" + number(frame.baseline - y) + "\"><title>" +
               clockOfMinute(minute) + " UTC: " + count(arrivals) + " " +
               std::string(polishPlural(arrivals, "zgłoszenie", "zgłoszenia", "zgłoszeń")) +
               "</title></rect>\n";
    }
    return svg;
}

// The text ends 4 units left of the line, through the style's text-anchor, while the grace's label
// runs to the right of its band, so the two do not meet.
std::string stageEndLine(const PlotFrame& frame, std::int64_t stageEndUs) {
    const double x = frame.xOf(stageEndUs);
    return "<g id=\"stage-end\"><line class=\"end\" x1=\"" + number(x) + "\" x2=\"" + number(x) + "\" y1=\"" +
           number(frame.top - 8) + "\" y2=\"" + number(frame.baseline) + "\"/><text class=\"end\" x=\"" +
           number(x - 4) + "\" y=\"" + number(frame.top - 12) + "\">koniec etapu " + when(stageEndUs) +
           "</text></g>\n";
}

std::string renderPlot(const Report& report, const ArrivalPlot& plot) {
    const PlotFrame frame(plot);
    // Both conditions are needed: the first allows the dereferences below, the second says that
    // the window was laid around the stage's end, so the mark falls inside it.
    const bool markEnd = report.stageEndUs && plot.aroundStageEnd;
    std::string svg =
        "<svg id=\"arrivals\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" viewBox=\"0 0 " +
        number(frame.width) + " " + number(frame.height) + "\" width=\"" + number(frame.width) +
        "\" height=\"" + number(frame.height) + "\" aria-labelledby=\"arrivals-title\">\n";
    svg += "<title id=\"arrivals-title\">Zgłoszenia na minutę (UTC)</title>\n";
    if (markEnd && report.graceSeconds > 0) svg += graceBand(frame, *report.stageEndUs, report.graceSeconds);
    svg += countGrid(frame);
    svg += timeLabels(frame);
    // SVG paints in document order: the bars cover the grid, and the axis and the stage's end are
    // added after them to stay visible at full height.
    svg += arrivalBars(frame, plot);
    svg += "<line class=\"axis\" x1=\"" + number(frame.left) + "\" x2=\"" +
           number(frame.left + frame.plotWidth) + "\" y1=\"" + number(frame.baseline) + "\" y2=\"" +
           number(frame.baseline) + "\"/>\n";
    if (markEnd) svg += stageEndLine(frame, *report.stageEndUs);
    return svg + "</svg>\n";
}

// Goes into the page's own style element, the only place its content policy lets styles come from.
// The class names must match those written by the plot and the tables, and the text offsets in the
// plot count on the text-anchor rules here.
constexpr std::string_view style = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 1000px; padding: 0 1em; color: #1d1d1f; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
.summary { display: flex; flex-wrap: wrap; gap: 1em; padding: 0; list-style: none; }
.summary li { border: 1px solid #ccd; border-radius: 6px; padding: .6em 1em; min-width: 10em; }
.summary strong { display: block; font-size: 1.8em; }
table { border-collapse: collapse; margin-top: .5em; }
th, td { border-bottom: 1px solid #ddd; padding: .3em .8em; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
code { font-size: .9em; word-break: break-all; }
svg { max-width: 100%; height: auto; font: 11px system-ui, sans-serif; }
svg .bar { fill: #2b6cb0; } svg .grace { fill: #f6ad55; opacity: .35; }
svg .grid { stroke: #e2e2e2; } svg .axis, svg .tick { stroke: #555; }
svg line.end { stroke: #c53030; stroke-width: 2; }
svg text.end { fill: #c53030; text-anchor: end; font-weight: bold; }
svg text.y { text-anchor: end; } svg text.x { text-anchor: middle; }
.note { color: #555; }
)";

}  // namespace

// A strict order, as std::sort requires: the time decides, and the receipt number only when two
// records share the same microsecond.
bool arrivedBefore(const Record& a, const Record& b) {
    return a.receivedUs != b.receivedUs ? a.receivedUs < b.receivedUs : a.receipt < b.receipt;
}

// 119'999'999 gives minute 1 and 120'000'000 gives minute 2. The tally's keys and the plot's
// window both come from here, so they agree on where a minute begins.
std::int64_t minuteOf(std::int64_t microseconds) {
    return floorDiv(microseconds, microsecondsPerMinute);
}

// Lays the window around the stage's end when there is one, even with no arrivals at all,
// otherwise around the last arrival; with neither there is nothing to plot. Arrivals outside the
// window are summed into `before` and `after`, so those two and the bars together account for
// every entry of the map.
std::optional<ArrivalPlot> arrivalsPerMinute(const std::map<std::int64_t, std::int64_t>& perMinute,
                                             std::optional<std::int64_t> stageEndUs,
                                             std::int64_t graceSeconds, std::optional<std::int64_t> lastUs) {
    ArrivalPlot plot;
    std::int64_t lastMinute = 0;
    if (stageEndUs) {
        plot.aroundStageEnd = true;
        plot.firstMinute = minuteOf(*stageEndUs) - plotMinutesBefore;
        // The margin is counted from the minute in which the grace ends. With the stage's end at
        // the start of minute 1000 and 90 seconds of grace, that is minute 1001.
        lastMinute = minuteOf(*stageEndUs + graceSeconds * 1'000'000) + plotMinutesAfter;
    } else if (lastUs) {
        plot.firstMinute = minuteOf(*lastUs) - plotMinutesBefore;
        lastMinute = minuteOf(*lastUs) + plotMinutesAfter;
    } else {
        return std::nullopt;
    }
    // Both end minutes belong to the window, hence the added 1.
    plot.arrivals.assign(static_cast<std::size_t>(lastMinute - plot.firstMinute + 1), 0);
    for (const auto& [minute, arrivals] : perMinute) {
        if (minute < plot.firstMinute)
            plot.before += arrivals;
        else if (minute > lastMinute)
            plot.after += arrivals;
        else
            plot.arrivals[static_cast<std::size_t>(minute - plot.firstMinute)] += arrivals;
    }
    return plot;
}

// Records may come in any order: first and last times are kept as minimum and maximum, and the
// earliest record is found by comparison. Memory grows with the distinct digests, addresses and
// minutes, and with the pairs of digest and sender, not with repeats.
void ReportTally::add(const Record& record) {
    // The zero test must run before the counter goes up below: it makes the first record set both
    // ends, whatever values they held.
    if (submissions_ == 0 || record.receivedUs < firstUs_) firstUs_ = record.receivedUs;
    if (submissions_ == 0 || record.receivedUs > lastUs_) lastUs_ = record.receivedUs;
    ++submissions_;
    lastReceipt_ = std::max(lastReceipt_, record.receipt);
    if (stageEndUs_) {
        // Both limits are inclusive. With 60 seconds of grace, an arrival exactly at the stage's
        // end counts as by the end, one 60'000'000 microseconds later as within the grace, and one
        // a microsecond after that as late.
        if (record.receivedUs <= *stageEndUs_)
            ++byStageEnd_;
        else if (record.receivedUs <= *stageEndUs_ + graceSeconds_ * 1'000'000)
            ++withinGrace_;
        else
            ++afterGrace_;
    }
    ++perMinute_[minuteOf(record.receivedUs)];

    DigestSeen& digest = digests_[record.digest];
    // The increment stands on the left of || so that it runs for every record. A previous count of
    // 0 takes the record without comparing it to the blank one in a new entry.
    if (digest.submissions++ == 0 || arrivedBefore(record, digest.first)) digest.first = record;
    digest.lastUs = std::max(digest.lastUs, record.receivedUs);
    // Keeps one record for each address that sent this digest, the earliest, so that finishing can
    // list the addresses in the order they first sent it. The search is linear in the number of
    // such addresses.
    auto sender = std::find_if(digest.senders.begin(), digest.senders.end(),
                               [&](const Record& seen) { return seen.address == record.address; });
    if (sender == digest.senders.end())
        digest.senders.push_back(record);
    else if (arrivedBefore(record, *sender))
        *sender = record;

    AddressSeen& address = addresses_[record.address];
    // Sets both ends from the first record, so that the minimum and maximum below start from a
    // real arrival and not from a default.
    if (address.submissions++ == 0) address.firstUs = address.lastUs = record.receivedUs;
    address.firstUs = std::min(address.firstUs, record.receivedUs);
    address.lastUs = std::max(address.lastUs, record.receivedUs);
    address.digests.insert(record.digest);
}

// The totals are taken from the full maps and the lists are cut only after sorting, so the page
// can say how many entries it leaves out.
Report ReportTally::finish(std::string source, const ReportLimits& limits) const {
    Report report;
    report.source = std::move(source);
    report.submissions = submissions_;
    report.distinctDigests = static_cast<std::int64_t>(digests_.size());
    report.distinctAddresses = static_cast<std::int64_t>(addresses_.size());
    report.firstUs = firstUs_;
    report.lastUs = lastUs_;
    report.lastReceipt = lastReceipt_;
    report.stageEndUs = stageEndUs_;
    report.graceSeconds = graceSeconds_;
    report.byStageEnd = byStageEnd_;
    report.withinGrace = withinGrace_;
    report.afterGrace = afterGrace_;
    // The last time is passed on only when something has arrived; otherwise an empty tally would
    // get a plot around a meaningless time.
    report.plot = arrivalsPerMinute(perMinute_, stageEndUs_, graceSeconds_,
                                    submissions_ > 0 ? std::optional(lastUs_) : std::nullopt);

    for (const auto& [address, seen] : addresses_)
        report.busiest.push_back({address, seen.submissions, static_cast<std::int64_t>(seen.digests.size()),
                                  seen.firstUs, seen.lastUs});
    // Most submissions first; ties by address, so that the page is the same every time.
    std::sort(report.busiest.begin(), report.busiest.end(), [](const AddressLine& a, const AddressLine& b) {
        return a.submissions != b.submissions ? a.submissions > b.submissions : a.address < b.address;
    });
    if (report.busiest.size() > limits.busiest) report.busiest.resize(limits.busiest);

    for (const auto& [digest, seen] : digests_) {
        if (seen.submissions < 2) continue;
        // A copy, because this method is const and sorting must not reorder the tally's own list.
        std::vector<Record> senders = seen.senders;
        std::sort(senders.begin(), senders.end(), arrivedBefore);
        std::vector<std::string> addresses;
        for (const Record& sender : senders) addresses.push_back(sender.address);
        report.repeated.push_back({digest, seen.submissions, std::move(addresses), seen.first.receivedUs,
                                   seen.lastUs, seen.first.receipt});
    }
    // Must be read before the cut below, as the number of all repeated digests and not of those
    // listed.
    report.repeatedDigests = static_cast<std::int64_t>(report.repeated.size());
    // Most repeats first; ties by the first arrival.
    std::sort(report.repeated.begin(), report.repeated.end(),
              [](const RepeatedDigest& a, const RepeatedDigest& b) {
                  if (a.submissions != b.submissions) return a.submissions > b.submissions;
                  // The receipt number settles digests that first arrived in the same microsecond.
                  return a.firstUs != b.firstUs ? a.firstUs < b.firstUs : a.firstReceipt < b.firstReceipt;
              });
    if (report.repeated.size() > limits.repeated) report.repeated.resize(limits.repeated);
    return report;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Both kinds of quote are replaced, so the result also fits inside a quoted
// attribute. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string_view polishPlural(std::int64_t count, std::string_view one, std::string_view few,
                              std::string_view many) {
    // Compares the whole number, not its last digit: 21 takes the `many` form in Polish.
    if (count == 1) return one;
    const std::int64_t lastDigit = count % 10, lastTwo = count % 100;
    // 2, 3, 4, 22 and 104 take `few`, but 12 to 14 do not, nor do 112 to 114, which is why the
    // last two digits are checked as well. 0, 5 and 11 fall through to `many`.
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14)) return few;
    return many;
}

namespace {

std::string pageHead(const Report& report) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"pl\">\n<head>\n<meta charset=\"utf-8\">\n"
        // Nothing may be fetched or run: the page is read offline, and the data in it came from the
        // contestants' side.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Zgłoszenia: raport dla organizatorów</title>\n<style>";
    page += style;
    page += "</style>\n</head>\n<body>\n<h1>Zgłoszenia: raport dla organizatorów</h1>\n";
    page += "<p class=\"note\">Źródło: " + htmlEscape(report.source);
    if (report.submissions > 0) page += "; ostatni numer zgłoszenia: " + count(report.lastReceipt);
    return page + ". Wszystkie czasy w UTC.</p>\n";
}

// The counts as boxes, then the first and last arrival and the stage's end.
std::string summary(const Report& report) {
    // Label and id go in unescaped, so they must be literals from this code and never text from a
    // record.
    auto box = [](std::string_view label, std::string_view id, std::int64_t value) {
        return "<li>" + std::string(label) + "<strong id=\"" + std::string(id) + "\">" + count(value) +
               "</strong></li>\n";
    };
    std::string page = "<ul class=\"summary\">\n";
    page += box("zgłoszenia", "submissions", report.submissions);
    page += box("różne skróty", "distinct-digests", report.distinctDigests);
    page += box("różne adresy", "distinct-addresses", report.distinctAddresses);
    if (report.stageEndUs) {
        page += box("do końca etapu", "by-stage-end", report.byStageEnd);
        page += box("w czasie dodatkowym", "within-grace", report.withinGrace);
        // Shown only when there are such arrivals, unlike the two boxes above, which appear even
        // at zero.
        if (report.afterGrace > 0) page += box("po czasie dodatkowym", "after-grace", report.afterGrace);
    }
    page += "</ul>\n";
    if (report.submissions > 0)
        page += "<p>Pierwsze zgłoszenie " + when(report.firstUs) + ", ostatnie " + when(report.lastUs) +
                ".</p>\n";
    if (report.stageEndUs)
        page += "<p>Koniec etapu: " + when(*report.stageEndUs) +
                "; czas dodatkowy: " + count(report.graceSeconds) + " s (zgłoszenia przyjmowane do " +
                when(*report.stageEndUs + report.graceSeconds * 1'000'000) + ").</p>\n";
    else
        page += "<p>Koniec etapu nie jest ustawiony (<code>stage_end</code>).</p>\n";
    return page;
}

std::string plotSection(const Report& report) {
    std::string page = "<h2>Zgłoszenia na minutę</h2>\n";
    if (!report.plot) return page + "<p>Brak zgłoszeń.</p>\n";
    const ArrivalPlot& plot = *report.plot;
    page += "<figure>\n" + renderPlot(report, plot) + "<figcaption class=\"note\">";
    // The first caption takes its minutes from the plot's constants, while the second names an
    // hour in words and has to be kept in step with plotMinutesBefore by hand.
    page += plot.aroundStageEnd
                ? "Od " + count(plotMinutesBefore) + " minut przed końcem etapu do " +
                      count(plotMinutesAfter) +
                      " minut po czasie dodatkowym. Czerwona linia: koniec etapu; pomarańczowe pole: czas "
                      "dodatkowy."
                : "Koniec etapu nie jest ustawiony: wykres obejmuje godzinę przed ostatnim zgłoszeniem.";
    return page + " Poza wykresem: wcześniej <span id=\"before-plot\">" + count(plot.before) +
           "</span>, później <span id=\"after-plot\">" + count(plot.after) +
           "</span>.</figcaption>\n</figure>\n";
}

// A table's head, from its id and column names.
std::string tableStart(std::string_view id, std::initializer_list<std::string_view> columns) {
    // Leaves the table and its body open; the caller adds the rows and both closing tags. Column
    // names are not escaped.
    std::string head = "<table id=\"" + std::string(id) + "\">\n<thead><tr>";
    for (std::string_view column : columns) head += "<th>" + std::string(column) + "</th>";
    return head + "</tr></thead>\n<tbody>\n";
}

// The note under a table that lists only the first `listed` of `all`.
std::string notListed(std::string_view what, std::int64_t all, std::size_t listed) {
    // With 250 in all and 100 listed, the note says 150; when the table lists everything there is
    // no note.
    if (all <= static_cast<std::int64_t>(listed)) return "";
    return "<p class=\"note\">" + std::string(what) + ": " + count(all - static_cast<std::int64_t>(listed)) +
           " (wszystkie: <code>zorvik-service export</code>).</p>\n";
}

std::string busiestSection(const Report& report) {
    std::string page = "<h2>Najczęściej wysyłające adresy</h2>\n";
    if (report.busiest.empty()) return page + "<p>Brak zgłoszeń.</p>\n";
    page += "<p class=\"note\">Cała szkoła może łączyć się z jednego adresu.</p>\n";
    page += tableStart("busiest", {"adres", "zgłoszenia", "różne skróty", "pierwsze", "ostatnie"});
    for (const AddressLine& line : report.busiest)
        page += "<tr><td><code>" + htmlEscape(line.address) + "</code></td><td class=\"n\">" +
                count(line.submissions) + "</td><td class=\"n\">" + count(line.digests) + "</td><td>" +
                when(line.firstUs) + "</td><td>" + when(line.lastUs) + "</td></tr>\n";
    page += "</tbody>\n</table>\n";
    return page + notListed("Pozostałe adresy", report.distinctAddresses, report.busiest.size());
}

std::string repeatedSection(const Report& report) {
    std::string page = "<h2>Skróty wysłane więcej niż raz</h2>\n";
    if (report.repeated.empty()) return page + "<p>Każdy skrót wysłano tylko raz.</p>\n";
    page += tableStart("repeated", {"skrót SHA-256", "razy", "adresy", "pierwsze", "ostatnie"});
    for (const RepeatedDigest& line : report.repeated) {
        std::string addresses;
        for (const std::string& address : line.addresses)
            addresses += (addresses.empty() ? "" : ", ") + htmlEscape(address);
        page += "<tr><td><code>" + htmlEscape(line.digest) + "</code></td><td class=\"n\">" +
                count(line.submissions) + "</td><td>" + addresses + "</td><td>" + when(line.firstUs) +
                " (nr " + count(line.firstReceipt) + ")</td><td>" + when(line.lastUs) + "</td></tr>\n";
    }
    page += "</tbody>\n</table>\n";
    return page + notListed("Pozostałe powtórzone skróty", report.repeatedDigests, report.repeated.size());
}

}  // namespace

std::string renderReport(const Report& report) {
    return pageHead(report) + summary(report) + plotSection(report) + busiestSection(report) +
           repeatedSection(report) + "</body>\n</html>\n";
}

void writeReport(Store& store, const Settings& settings, std::ostream& out) {
    ReportTally tally(settings.stageEndUs, settings.graceSeconds);
    // One pass over the store feeds the tally. The page is then built whole before any of it is
    // written, so an exception while reading or rendering leaves `out` without a partial page.
    store.each([&](const Record& record) { tally.add(record); });
    out << renderReport(tally.finish(store.describe()));
    out.flush();
}

}  // namespace zorvik
