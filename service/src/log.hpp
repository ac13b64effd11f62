// One JSON line per event on standard error. A line is whole when it is handed over, and lines are
// written in batches by a thread of their own: a slow reader of the log (journald at the deadline,
// a full pipe) slows that thread, never the event loop.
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
// Writes every line handed over so far, and returns once they are written (or cannot be).
void flushLog();

}  // namespace zorvik
