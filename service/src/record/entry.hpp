// One entry of the record: what it says about a stored submission, and nothing about its sender.
// "<receipt> <arrival, UTC, six fractional digits> <digest>\n", e.g.
// "123 2026-11-20T23:59:58.123456Z 1a2b…(64 hex digits)\n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::record {

struct Entry {
    std::int64_t receipt = 0;
    std::int64_t receivedUs = 0;  // UTC, µs since 1970
    std::string digest;           // 64 lowercase hex digits
};

std::string entryText(const Entry& entry);
// Only the exact form entryText makes: a time with a one-digit hour or a comma is not one.
std::optional<Entry> parseEntry(std::string_view text);

}  // namespace zorvik::record
