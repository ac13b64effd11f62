/*
 * Turns text into checked Settings, and converts between UTC text and microseconds since 1970.
 * applyConfigFile reads a file and hands it to applyConfigText, which cuts it into lines and
 * passes each key and value to applySetting, where the value is checked and stored. Bad input
 * throws ConfigError, and applyConfigText adds the origin and line number on the way out. Settings
 * is the only state, and a later setting replaces an earlier one, so notReady gives a final answer
 * only after the last setting has been applied.
 */
#include "config.hpp"

#include <sys/un.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/address.hpp"
#include "base/files.hpp"
#include "text.hpp"

namespace zorvik {

namespace {

// Lines may end in CRLF when the file was written on Windows.
std::string_view trim(std::string_view s) {
    return common::trim(s, " \t\r");
}

// Takes the whole value or throws: "12x", a leading '+' or blank, and a number too large for the
// type are all refused. from_chars ignores the locale, so a decimal point is always '.'. For
// double it also reads "nan" and "inf", so the caller's range check must deal with those. The key
// serves only the message.
template <class Number>
Number parseNumber(std::string_view key, std::string_view value) {
    Number number{};
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || value.empty())
        throw ConfigError(std::string(key) + ": not a number: '" + std::string(value) + "'");
    return number;
}

// Every setting has a range, checked as it is read, so that nothing later has to fear its value:
// the stage end plus the grace in µs stays far inside 64 bits, and the report's plot, a bar per
// minute through the grace, stays a page long.
constexpr std::int64_t graceMost = 86400;  // one day
constexpr std::int64_t stageEndLeast = 0;  // 1970: anything earlier is a typo, not a contest
constexpr double rateMost = 1e6;           // per second; the service's own rate is far below
constexpr double burstMost = 1e6;
constexpr int threadsMost = 4096;
constexpr std::size_t maxBatchMost = 100000;
// A Unix socket's path must fit sockaddr_un's sun_path with its terminating zero.
constexpr std::size_t socketPathMost = sizeof(sockaddr_un::sun_path) - 1;
// A group name as useradd/groupadd make it: at most 32 characters.
constexpr std::size_t groupNameMost = 32;

// Letters, digits, '_' and '-', not starting with a digit or '-' (a trailing '$' as Samba's machine
// accounts have).
bool isGroupName(std::string_view name) {
    if (name.empty() || name.size() > groupNameMost) return false;
    // The length above counts the '$'. A name of only "$" becomes empty here and is refused below.
    if (name.back() == '$') name.remove_suffix(1);
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    };
    return !name.empty() && std::all_of(name.begin(), name.end(), plain) &&
           !(name[0] >= '0' && name[0] <= '9') && name[0] != '-';
}

// to_string on a double would print 1000000.000000 in the messages; the cast gives 1000000. It
// suits only whole limits that fit 64 bits.
std::string numberText(double number) {
    return std::to_string(static_cast<std::int64_t>(number));
}

// Reads exactly `count` digits starting at `at`, with no sign or blank allowed, so the fixed
// columns of a time cannot shift: digits("2026-11-20", 5, 2) gives 11.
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
    // struct tm counts years from 1900 and months from 0, so 2026-11 is stored as 126 and 10.
    tm.tm_year = digits(text, 0, 4) - 1900;
    tm.tm_mon = digits(text, 5, 2) - 1;
    tm.tm_mday = digits(text, 8, 2);
    tm.tm_hour = digits(text, 11, 2);
    tm.tm_min = digits(text, 14, 2);
    tm.tm_sec = digits(text, 17, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        throw ConfigError("impossible time: '" + whole + "'");
    // Index 19 follows the seconds. It exists because at least 20 characters were demanded above,
    // the last being for the zone.
    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (text[at] == '.') {
        // The first digit after the point is worth 100000 µs and each next one a tenth of that:
        // ".25" gives 200000 + 50000 = 250000. After six digits the scale is 0, so further digits
        // are read but add nothing; they are cut off, not rounded.
        std::int64_t scale = 100000;
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A point must be followed by at least one digit.
        if (at == start) throw ConfigError("not a time: '" + whole + "'");
    }
    std::string_view zone = text.substr(at);
    // Only UTC: a local offset would make the stage end depend on where the file was written.
    if (zone != "Z" && zone != "z" && zone != "+00:00")
        throw ConfigError("time must be in UTC, ending in Z: '" + whole + "'");
    const int day = tm.tm_mday;  // timegm normalises 30 February into March
    // timegm reads the fields as UTC whatever the machine's time zone, where mktime would use
    // local time. It also rewrites tm, so the day had to be saved first.
    std::time_t seconds = timegm(&tm);
    // 2026-02-30 comes back as 2 March, and 2 differs from 30.
    if (tm.tm_mday != day) throw ConfigError("impossible date: '" + whole + "'");
    return static_cast<std::int64_t>(seconds) * 1000000 + fraction;
}

namespace {

// `value` in exactly `width` decimal digits, zero-padded.
char* putDigits(char* out, long long value, int width) {
    // Fills from the right, so 7 in width 2 becomes "07", and digits beyond the width are dropped.
    // The value must not be negative, as its remainders would then give characters below '0'. The
    // returned pointer is where the next piece goes.
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    return out + width;
}

}  // namespace

// Written digit by digit from the calendar arithmetic of <chrono>: every access log line and every
// receipt has a time, and snprintf's format parsing and gmtime_r's lock were a visible share of a
// request's cost.
std::string formatUtc(std::int64_t microseconds, bool precise) {
    using namespace std::chrono;
    const sys_time<std::chrono::microseconds> moment{std::chrono::microseconds(microseconds)};
    // floor, unlike a plain cast, rounds towards the past, so the time of day is never negative,
    // even before 1970: -1 µs is 1969-12-31 23:59:59.999999. putDigits relies on this.
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(moment - day)};
    // The longer form, with microseconds and Z, takes 27 characters. No terminating zero is
    // written; the strings are built from the pair of pointers.
    char text[32];
    char* out = putDigits(text, static_cast<int>(date.year()), 4);
    *out++ = '-';
    out = putDigits(out, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = putDigits(out, static_cast<unsigned>(date.day()), 2);
    *out++ = precise ? 'T' : ' ';
    out = putDigits(out, time.hours().count(), 2);
    *out++ = ':';
    out = putDigits(out, time.minutes().count(), 2);
    *out++ = ':';
    out = putDigits(out, time.seconds().count(), 2);
    // The short form drops the fraction without rounding, so 12:34:56.999999 still shows as
    // 12:34:56.
    if (precise) {
        *out++ = '.';
        out = putDigits(out, (moment - floor<seconds>(moment)).count(), 6);
        *out++ = 'Z';
        return {text, out};
    }
    return std::string(text, out) + " UTC";
}

// Only parses and checks the text; nothing is opened or looked up. The unix: prefix is tested
// first because a path may itself contain colons.
ListenAddress parseListen(std::string_view text) {
    ListenAddress address;
    if (text.starts_with("unix:")) {
        address.unixSocket = true;
        address.host = std::string(text.substr(5));
        if (address.host.empty()) throw ConfigError("listen: unix: needs a socket path");
        // A string may hold a zero byte, but as a C string the path would end there and name
        // another socket.
        if (address.host.find('\0') != std::string::npos)
            throw ConfigError("listen: a zero byte in the socket path");
        if (address.host.size() > socketPathMost)
            throw ConfigError("listen: the socket path is " + std::to_string(address.host.size()) +
                              " bytes long; a Unix socket's path may have at most " +
                              std::to_string(socketPathMost));
        return address;
    }
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw ConfigError("listen: expected HOST:PORT, [IPv6]:PORT or unix:PATH, got '" + std::string(text) +
                          "'");
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        // The host has at least one character here, as a colon at position 0 was refused. A lone
        // '[' fails this test, so size() - 2 below cannot wrap round.
        if (host.back() != ']') throw ConfigError("listen: unclosed '[' in '" + std::string(text) + "'");
        host = host.substr(1, host.size() - 2);
    }
    // Reached with an empty host by "[]:8080".
    if (host.empty()) throw ConfigError("listen: no host in '" + std::string(text) + "'");
    address.host = std::string(host);
    // An empty port, as in "localhost:", is refused by parseNumber. Port 0 is accepted.
    address.port = parseNumber<int>("listen", text.substr(colon + 1));
    if (address.port < 0 || address.port > 65535) throw ConfigError("listen: port out of range");
    return address;
}

// Decides by the prefix alone, in lower case; any other text is not taken for a PostgreSQL
// address.
bool isPostgres(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

// Checks one value and stores it. Apart from stage_end and record_policy, which change their
// fields before the check is over, a refused value leaves the earlier one in place. A list given
// again is replaced, not extended.
void applySetting(Settings& settings, std::string_view rawKey, std::string_view value) {
    std::string key(rawKey);
    // Only the key is changed, so that stage-end and stage_end are one setting; the error for an
    // unknown key quotes it as it was written.
    for (char& c : key)
        if (c == '-') c = '_';
    if (key == "listen") {
        // Called only for the exception it throws on a bad address; the result is dropped and the
        // text itself is stored.
        parseListen(value);
        settings.listen = std::string(value);
    } else if (key == "database") {
        if (value.empty()) throw ConfigError("database: empty");
        settings.database = std::string(value);
    } else if (key == "password_file") {
        settings.passwordFile = std::string(value);
    } else if (key == "stage_end") {
        // "none" and "unset" both leave no end time, and only this flag tells them apart. It is
        // assigned each time, so a later "none" or a real time lifts an earlier "unset".
        settings.stageEndUnset = value == "unset";
        if (value.empty() || value == "none" || value == "unset")
            settings.stageEndUs.reset();
        else if (std::int64_t end = parseUtc(value); end >= stageEndLeast)
            settings.stageEndUs = end;
        else
            throw ConfigError("stage_end: before 1970: '" + std::string(value) + "'");
    } else if (key == "grace") {
        const auto grace = parseNumber<std::int64_t>(key, value);
        if (grace < 0 || grace > graceMost)
            throw ConfigError("grace: from 0 to " + std::to_string(graceMost) + " seconds (one day), got " +
                              std::string(value));
        settings.graceSeconds = grace;
    } else if (key == "rate") {
        const auto rate = parseNumber<double>(key, value);
        // !(x <= most) is also true of NaN.
        if (!(rate >= 0 && rate <= rateMost))
            throw ConfigError("rate: from 0 (no limit) to " + numberText(rateMost) +
                              " requests a second, got " + std::string(value));
        settings.rate = rate;
    } else if (key == "burst") {
        const auto burst = parseNumber<double>(key, value);
        // Written so that NaN fails here as well, as with rate.
        if (!(burst >= 1 && burst <= burstMost))
            throw ConfigError("burst: from 1 to " + numberText(burstMost) + " requests, got " +
                              std::string(value));
        settings.burst = burst;
    } else if (key == "socket_group") {
        // An empty value is allowed and clears the group.
        if (!value.empty() && !isGroupName(value))
            throw ConfigError("socket_group: not a group name: '" + std::string(value) + "'");
        settings.socketGroup = std::string(value);
    } else if (key == "trusted_proxy") {
        // Exact addresses only: a range here would trust every client in it with X-Real-IP.
        std::vector<std::string> proxies;
        // Collected aside and moved in only when every entry has passed, so one bad address does
        // not leave half a list.
        for (std::string_view item : common::splitList(value)) {
            proxies.emplace_back(item);
            if (!parseIpAddress(proxies.back()))
                throw ConfigError("trusted_proxy: not an IP address: '" + proxies.back() + "'");
        }
        settings.trustedProxies = std::move(proxies);
    } else if (key == "threads") {
        const auto threads = parseNumber<int>(key, value);
        if (threads < 1 || threads > threadsMost)
            throw ConfigError("threads: from 1 to " + std::to_string(threadsMost) + ", got " +
                              std::string(value));
        settings.threads = threads;
    } else if (key == "max_batch") {
        // from_chars takes no minus sign for an unsigned type, so "-1" is an error and does not
        // wrap to a huge number.
        const auto maxBatch = parseNumber<std::size_t>(key, value);
        if (maxBatch < 1 || maxBatch > maxBatchMost)
            throw ConfigError("max_batch: from 1 to " + std::to_string(maxBatchMost) + ", got " +
                              std::string(value));
        settings.maxBatch = maxBatch;
    } else if (key == "record_dir") {
        settings.recordDir = std::string(value);
    } else if (key == "record_key") {
        settings.recordKey = std::string(value);
    } else if (key == "record_url") {
        // Shown to every contestant in their receipt: a link, not free text.
        if (!value.empty() && !(value.starts_with("https://") || value.starts_with("http://")))
            throw ConfigError("record_url: not an http(s) address: '" + std::string(value) + "'");
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // be refused as if they were control characters.
        for (char c : value)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
                throw ConfigError("record_url: a blank or control character in '" + std::string(value) + "'");
        settings.recordUrl = std::string(value);
    } else if (key == "record_witnesses") {
        std::vector<std::string> witnesses;
        // The keys are stored as given, with no check of their form here.
        for (std::string_view item : common::splitList(value)) witnesses.emplace_back(item);
        settings.recordWitnesses = std::move(witnesses);
    } else if (key == "record_policy") {
        settings.recordPolicy = std::string(value);
        // Cleared before anything can fail or return, so the text of an earlier policy never stays
        // beside a new path.
        settings.recordPolicyText.clear();
        if (value.empty()) return;
        // With an error_code, is_regular_file returns false for a path it cannot examine instead
        // of throwing, and the failure ends in the ConfigError below.
        std::error_code error;
        // A folder opens as an empty file, which would read as a policy of no witnesses.
        std::optional<std::string> text = std::filesystem::is_regular_file(settings.recordPolicy, error)
                                              ? readWhole(settings.recordPolicy)
                                              : std::nullopt;
        if (!text) throw ConfigError("record_policy: cannot read " + settings.recordPolicy);
        settings.recordPolicyText = std::move(*text);
    } else {
        throw ConfigError("unknown setting '" + std::string(rawKey) + "'");
    }
}

// Looks at the flag, not at the missing time: settings that never mention stage_end are ready and
// have no end.
std::optional<std::string> notReady(const Settings& settings) {
    if (settings.stageEndUnset)
        return "stage_end is not set: give the stage's end (e.g. stage_end = 2026-11-20T23:59:59Z), or none "
               "for a "
               "service without one";
    return std::nullopt;
}

// Applies lines in order and stops at the first bad one, with the lines before it already applied.
// Blank lines count towards the number, so it matches what an editor shows.
void applyConfigText(Settings& settings, std::string_view text, const std::string& origin) {
    int number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // '#' starts a comment only at the beginning of a line; after a value it belongs to the
        // value.
        if (line.empty() || line.front() == '#') continue;
        // Splits at the first '=', so a value may contain more of them: "key = a=b" gives "a=b".
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            throw ConfigError(origin + ":" + std::to_string(number) + ": expected key = value");
        // Caught only to put the place in front of the message, as in "origin:3: grace: not a
        // number: 'x'".
        try {
            applySetting(settings, trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
        } catch (const ConfigError& error) {
            throw ConfigError(origin + ":" + std::to_string(number) + ": " + error.what());
        }
    }
}

void applyConfigFile(Settings& settings, const std::string& path) {
    std::optional<std::string> text = readWhole(path);
    // An empty file is not an error: it gives an empty text and changes nothing.
    if (!text) throw ConfigError("cannot read the config file " + path);
    applyConfigText(settings, *text, path);
}

}  // namespace zorvik
