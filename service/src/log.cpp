#include "log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "config.hpp"

namespace zorvik {
namespace {

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);  // UTF-8 passes through; other bytes are the client's business
        }
    }
    out += '"';
}

}  // namespace

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void logLine(std::initializer_list<LogField> fields) {
    std::string line = "{\"time\":\"" + formatUtc(nowUs()) + "\"";
    for (const LogField& field : fields) {
        line += ',';
        appendJsonString(line, field.name);
        line += ':';
        if (auto text = std::get_if<std::string_view>(&field.value)) {
            appendJsonString(line, *text);
        } else if (auto number = std::get_if<std::int64_t>(&field.value)) {
            line += std::to_string(*number);
        } else if (auto real = std::get_if<double>(&field.value)) {
            char formatted[32];
            std::snprintf(formatted, sizeof formatted, "%.3f", *real);
            line += formatted;
        } else {
            line += "null";
        }
    }
    line += "}\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) break;  // nowhere to log to; the service goes on
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace zorvik
