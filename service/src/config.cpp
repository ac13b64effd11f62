#include "config.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include "text.hpp"

namespace zorvik {
namespace {

// Lines may end in CRLF when the file was written on Windows.
std::string_view trim(std::string_view s) {
    return common::trim(s, " \t\r");
}

template <class Number>
Number parseNumber(std::string_view key, std::string_view value) {
    Number number{};
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || value.empty())
        throw ConfigError(std::string(key) + ": not a number: '" + std::string(value) + "'");
    return number;
}

int digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) throw ConfigError("incomplete time: '" + std::string(text) + "'");
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') throw ConfigError("not a time: '" + std::string(text) + "'");
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::int64_t parseUtc(std::string_view text) {
    const std::string whole(text);
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':')
        throw ConfigError("not an ISO 8601 UTC time (e.g. 2026-11-20T23:59:59Z): '" + whole + "'");
    std::tm tm{};
    tm.tm_year = digits(text, 0, 4) - 1900;
    tm.tm_mon = digits(text, 5, 2) - 1;
    tm.tm_mday = digits(text, 8, 2);
    tm.tm_hour = digits(text, 11, 2);
    tm.tm_min = digits(text, 14, 2);
    tm.tm_sec = digits(text, 17, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        throw ConfigError("impossible time: '" + whole + "'");
    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (text[at] == '.') {
        std::int64_t scale = 100000;
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) throw ConfigError("not a time: '" + whole + "'");
    }
    std::string_view zone = text.substr(at);
    // Only UTC: a local offset would make the stage end depend on where the file was written.
    if (zone != "Z" && zone != "z" && zone != "+00:00")
        throw ConfigError("time must be in UTC, ending in Z: '" + whole + "'");
    const int day = tm.tm_mday;  // timegm normalises 30 February into March
    std::time_t seconds = timegm(&tm);
    if (tm.tm_mday != day) throw ConfigError("impossible date: '" + whole + "'");
    return static_cast<std::int64_t>(seconds) * 1000000 + fraction;
}

std::string formatUtc(std::int64_t microseconds, bool precise) {
    std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    std::int64_t fraction = microseconds % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    if (precise) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(fraction));
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return text;
}

ListenAddress parseListen(std::string_view text) {
    ListenAddress address;
    if (text.starts_with("unix:")) {
        address.unixSocket = true;
        address.host = std::string(text.substr(5));
        if (address.host.empty()) throw ConfigError("listen: unix: needs a socket path");
        return address;
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw ConfigError("listen: expected HOST:PORT, [IPv6]:PORT or unix:PATH, got '" + std::string(text) +
                          "'");
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') throw ConfigError("listen: unclosed '[' in '" + std::string(text) + "'");
        host = host.substr(1, host.size() - 2);
    }
    address.host = std::string(host);
    address.port = parseNumber<int>("listen", text.substr(colon + 1));
    if (address.port < 0 || address.port > 65535) throw ConfigError("listen: port out of range");
    return address;
}

bool isPostgres(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

void applySetting(Settings& settings, std::string_view rawKey, std::string_view value) {
    std::string key(rawKey);
    for (char& c : key)
        if (c == '-') c = '_';
    if (key == "listen") {
        parseListen(value);
        settings.listen = std::string(value);
    } else if (key == "database") {
        if (value.empty()) throw ConfigError("database: empty");
        settings.database = std::string(value);
    } else if (key == "password_file") {
        settings.passwordFile = std::string(value);
    } else if (key == "stage_end") {
        if (value.empty() || value == "none")
            settings.stageEndUs.reset();
        else
            settings.stageEndUs = parseUtc(value);
    } else if (key == "grace") {
        settings.graceSeconds = parseNumber<std::int64_t>(key, value);
        if (settings.graceSeconds < 0) throw ConfigError("grace: must not be negative");
    } else if (key == "rate" || key == "burst") {
        double number = parseNumber<double>(key, value);
        if (!std::isfinite(number) || number < 0) throw ConfigError(key + ": must not be negative");
        (key == "rate" ? settings.rate : settings.burst) = number;
    } else if (key == "socket_group") {
        settings.socketGroup = std::string(value);
    } else if (key == "trusted_proxy") {
        settings.trustedProxies.clear();
        for (std::string_view item : common::splitList(value)) settings.trustedProxies.emplace_back(item);
    } else if (key == "threads") {
        settings.threads = parseNumber<int>(key, value);
        if (settings.threads < 1 || settings.threads > 4096) throw ConfigError("threads: from 1 to 4096");
    } else if (key == "max_batch") {
        settings.maxBatch = parseNumber<std::size_t>(key, value);
        if (settings.maxBatch < 1) throw ConfigError("max_batch: at least 1");
    } else {
        throw ConfigError("unknown setting '" + std::string(rawKey) + "'");
    }
}

void applyConfigText(Settings& settings, std::string_view text, const std::string& origin) {
    int number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            throw ConfigError(origin + ":" + std::to_string(number) + ": expected key = value");
        try {
            applySetting(settings, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
        } catch (const ConfigError& error) {
            throw ConfigError(origin + ":" + std::to_string(number) + ": " + error.what());
        }
    }
}

void applyConfigFile(Settings& settings, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ConfigError("cannot read the config file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    applyConfigText(settings, text.str(), path);
}

}  // namespace zorvik
