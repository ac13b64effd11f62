// One JSON line per event on standard error. Lines go out with a single write, so lines from
// different threads never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace zorvik {

std::int64_t nowUs();  // UTC wall clock, µs since 1970

struct LogField {
    std::string_view name;
    std::variant<std::string_view, std::int64_t, double, std::nullptr_t> value;
};

void logLine(std::initializer_list<LogField> fields);

}  // namespace zorvik
