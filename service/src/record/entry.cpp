/*
 * Turns an entry into its line and back, reading only what the writing side would have made. The
 * parser cuts the fields by fixed widths counted from the end, then checks blanks, digits and time
 * in turn.
 */
#include "record/entry.hpp"

#include <charconv>

#include "config.hpp"

namespace zorvik::record {

std::string entryText(const Entry& entry) {
    return std::to_string(entry.receipt) + " " + formatUtc(entry.receivedUs) + " " + entry.digest + "\n";
}

std::optional<Entry> parseEntry(std::string_view text) {
    // Everything but the receipt has a fixed width: " " + 27 + " " + 64 + "\n".
    constexpr std::size_t tail = 1 + 27 + 1 + 64 + 1;
    // The first digit rules out signs, zero and leading zeros; `<=` leaves at least one byte of
    // receipt before the 94 of the tail.
    if (text.size() <= tail || text[0] < '1' || text[0] > '9') return std::nullopt;
    const std::string_view receipt = text.substr(0, text.size() - tail);
    Entry entry;
    auto [end, error] = std::from_chars(receipt.data(), receipt.data() + receipt.size(), entry.receipt);
    if (error != std::errc() || end != receipt.data() + receipt.size()) return std::nullopt;
    const std::string_view time = text.substr(receipt.size() + 1, 27);
    // With receipt "123" the blanks are at 3 and 31, the time starts at 4, the digest at 32 and
    // the line end is at 96.
    entry.digest = std::string(text.substr(receipt.size() + 29, 64));
    if (text[receipt.size()] != ' ' || text[receipt.size() + 28] != ' ' || !text.ends_with('\n'))
        return std::nullopt;
    for (char c : entry.digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    // The shape first, then the calendar: formatting the parsed time must give the same text back.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? (time[i] < '0' || time[i] > '9') : time[i] != shape[i]) return std::nullopt;
    try {
        entry.receivedUs = parseUtc(time);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (formatUtc(entry.receivedUs) != time) return std::nullopt;
    return entry;
}

}  // namespace zorvik::record
