/*
 * Checks how configuration text and single settings become a Settings value, and how times and
 * listen addresses are read. applyConfigText takes a whole file with a name for its messages,
 * applySetting one key and value, and both change the Settings passed in, so a later value
 * replaces an earlier one. Bad input is reported as a ConfigError, whose message is tested as well
 * because it is what an operator sees. Tests that expect a refusal start each case from a fresh
 * Settings, so that no case depends on the one before.
 */
#include <gtest/gtest.h>

#include "config.hpp"

namespace {

using zorvik::ConfigError;
using zorvik::Settings;

// The text mixes what hand-edited files contain: comments, an empty line, a carriage return before
// the newline, blanks around a line and around the equals sign or none at all. None of these may
// end up in a value. max-batch with a hyphen sets the same field as max_batch.
TEST(Config, FileLinesAndComments) {
    Settings settings;
    zorvik::applyConfigText(settings,
                            "# the school stage\n"
                            "listen = unix:/run/zorvik/service.sock\n"
                            "\n"
                            "database = postgresql:///zorvik?host=/run/postgresql\r\n"
                            "  stage_end = 2026-11-20T23:59:59Z  \n"
                            "grace=300\n"
                            "rate = 2.5\n"
                            "burst = 10\n"
                            "trusted_proxy = 10.0.0.2, 10.0.0.3\n"
                            "threads = 64\n"
                            "max-batch = 500\n",
                            "test.conf");
    EXPECT_EQ(settings.listen, "unix:/run/zorvik/service.sock");
    EXPECT_EQ(settings.database, "postgresql:///zorvik?host=/run/postgresql");
    // Stage ends are kept in microseconds since the epoch; the digit mark separates the seconds
    // from the six digits of the fraction.
    EXPECT_EQ(settings.stageEndUs, 1795219199'000000);
    EXPECT_EQ(settings.graceSeconds, 300);
    EXPECT_EQ(settings.rate, 2.5);
    EXPECT_EQ(settings.burst, 10);
    EXPECT_EQ(settings.trustedProxies, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(settings.threads, 64);
    EXPECT_EQ(settings.maxBatch, 500u);
}

// The value none removes a stage end set earlier, which leaves the optional empty rather than at
// zero, since zero is a real time: the start of 1970.
TEST(Config, LaterSettingsOverride) {
    Settings settings;
    zorvik::applyConfigText(settings, "rate = 5\nstage_end = 2026-11-20T23:59:59Z\n", "file");
    zorvik::applySetting(settings, "rate", "7");
    zorvik::applySetting(settings, "stage-end", "none");
    EXPECT_EQ(settings.rate, 7);
    EXPECT_FALSE(settings.stageEndUs);
}

// These cases test that bad text is refused, whatever the message. An offset of +01:00 is refused
// rather than converted, and 30 February is refused rather than carried into March. The policy
// file is examined when the setting is applied, so a missing file or a folder fails at once.
TEST(Config, Rejected) {
    const std::pair<std::string, std::string> cases[] = {
        {"unknown key", "colour = blue\n"},
        {"no equals sign", "listen 127.0.0.1:80\n"},
        {"listen without port", "listen = 127.0.0.1\n"},
        {"listen port out of range", "listen = 127.0.0.1:70000\n"},
        {"listen on an empty socket path", "listen = unix:\n"},
        {"time with a local offset", "stage_end = 2026-11-20T23:59:59+01:00\n"},
        {"time without a zone", "stage_end = 2026-11-20T23:59:59\n"},
        {"impossible date", "stage_end = 2026-02-30T10:00:00Z\n"},
        {"negative grace", "grace = -1\n"},
        {"rate not a number", "rate = fast\n"},
        {"negative rate", "rate = -1\n"},
        {"no threads", "threads = 0\n"},
        {"empty database", "database =\n"},
        {"a policy file that is not there", "record_policy = /nonexistent/witnesses.policy\n"},
        {"a policy file that is a folder", "record_policy = /\n"},
    };
    for (const auto& [name, text] : cases) {
        // Fresh for each case, so that what one text set before failing cannot affect the next.
        Settings settings;
        EXPECT_THROW(zorvik::applyConfigText(settings, text, "bad.conf"), ConfigError) << name;
    }
}

// Every setting has a range; a value outside it stops the service at start with a message that
// names the setting and its limit, before anything computes with it.
TEST(Config, OutOfRange) {
    struct Case {
        // The message is the expected beginning of the error's text, so a case may leave out the
        // end, such as the value received.
        std::string name, key, value, message;
    };
    // Five bytes of folder and 103 of name make 108, one too many: a Linux socket address has 108
    // bytes for the path, and one is kept for the closing zero.
    const std::string longPath = "/run/" + std::string(103, 's');  // 108 bytes
    // The first grace fits in 64 bits as seconds but not once multiplied by a million, so the
    // range must be tested before the conversion; the one with twenty digits does not fit even as
    // seconds and is reported as no number. NaN compares false with every limit, so a check has to
    // be written as being inside the range, not as being outside it.
    const Case cases[] = {
        {"a grace that overflows in µs", "grace", "99999999999999",
         "grace: from 0 to 86400 seconds (one day), got 99999999999999"},
        {"a grace over a day", "grace", "86401", "grace: from 0 to 86400"},
        {"a grace beyond 64 bits", "grace", "99999999999999999999", "grace: not a number"},
        {"a socket path over 107 bytes", "listen", "unix:" + longPath,
         "listen: the socket path is 108 bytes long; a Unix socket's path may have at most 107"},
        {"a socket path with a zero byte", "listen", std::string("unix:/run/a\0b", 13),
         "listen: a zero byte in the socket path"},
        {"listen without a host", "listen", "[]:8080", "listen: no host"},
        {"a stage end before 1970", "stage_end", "1969-12-31T23:59:59Z", "stage_end: before 1970"},
        {"a rate beyond a million", "rate", "1e7", "rate: from 0 (no limit) to 1000000 requests a second"},
        {"an infinite rate", "rate", "inf", "rate: from 0"},
        {"a rate that is not a number", "rate", "nan", "rate: from 0"},
        {"a burst of nothing", "burst", "0", "burst: from 1 to 1000000 requests, got 0"},
        {"a burst under one", "burst", "0.5", "burst: from 1"},
        {"a burst beyond a million", "burst", "1e300", "burst: from 1"},
        {"an infinite burst", "burst", "inf", "burst: from 1"},
        {"too many threads", "threads", "5000", "threads: from 1 to 4096, got 5000"},
        {"a batch of none", "max_batch", "0", "max_batch: from 1 to 100000, got 0"},
        {"a batch beyond reason", "max_batch", "18446744073709551615", "max_batch: from 1 to 100000"},
        {"a proxy given by name", "trusted_proxy", "127.0.0.1, nginx.internal",
         "trusted_proxy: not an IP address: 'nginx.internal'"},
        {"a proxy range", "trusted_proxy", "10.0.0.0/8", "trusted_proxy: not an IP address: '10.0.0.0/8'"},
        {"a proxy with a port", "trusted_proxy", "10.0.0.2:80", "trusted_proxy: not an IP address"},
        {"a group with a space", "socket_group", "www data", "socket_group: not a group name: 'www data'"},
        {"a group that is a number", "socket_group", "33", "socket_group: not a group name"},
        {"a group with a slash", "socket_group", "../etc", "socket_group: not a group name"},
        {"a group name over 32 characters", "socket_group", std::string(33, 'g'),
         "socket_group: not a group name"},
    };
    for (const auto& c : cases) {
        Settings settings;
        // Holds the defaults, against which the fields are compared after the refusal.
        const Settings before = settings;
        try {
            zorvik::applySetting(settings, c.key, c.value);
            // Reached only when no exception was thrown; it records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ConfigError& error) {
            // Matching from the start makes sure that the message opens with the name of the
            // setting.
            EXPECT_TRUE(std::string_view(error.what()).starts_with(c.message))
                << c.name << ": the message is '" << error.what() << "'";
        }
        // A refused value leaves the setting as it was.
        EXPECT_EQ(settings.graceSeconds, before.graceSeconds) << c.name;
        // A listen address, and a proxy list whose first entry is good, show that a value is
        // checked whole before any of it is stored.
        EXPECT_EQ(settings.listen, before.listen) << c.name;
        EXPECT_EQ(settings.trustedProxies, before.trustedProxies) << c.name;
    }
}

// The limits themselves, and what a real site writes, are accepted.
TEST(Config, WithinRange) {
    struct Case {
        std::string key, value;
    };
    // Both ends of a range are included, so each limit has a case here and its neighbour is
    // refused in the test above. The latest stage end is about 2.5 × 10^17 microseconds, so adding
    // a whole day of grace still fits in 64 bits. Empty values are accepted for the proxy list and
    // the group, unlike for the database.
    const Case cases[] = {
        {"grace", "0"},
        {"grace", "86400"},
        {"listen", "unix:/run/" + std::string(102, 's')},  // 107 bytes
        {"listen", "unix:relative.sock"},
        {"listen", "[::]:8080"},
        {"stage_end", "1970-01-01T00:00:00Z"},
        {"stage_end", "9999-12-31T23:59:59.999999Z"},
        {"rate", "0"},
        {"rate", "0.001"},
        {"rate", "1000000"},
        {"burst", "1"},
        {"burst", "1000000"},
        {"threads", "4096"},
        {"max_batch", "100000"},
        {"trusted_proxy", "127.0.0.1, ::1, ::ffff:10.0.0.2, 2001:db8::2"},
        {"trusted_proxy", ""},
        {"socket_group", "www-data"},
        {"socket_group", "_nginx"},
        {"socket_group", "Nginx2"},
        {"socket_group", ""},
    };
    for (const auto& c : cases) {
        Settings settings;
        EXPECT_NO_THROW(zorvik::applySetting(settings, c.key, c.value)) << c.key << " = " << c.value;
    }
}

TEST(Config, ErrorsNameTheLine) {
    Settings settings;
    try {
        zorvik::applyConfigText(settings, "# fine\nrate = 1\nbogus = 2\n", "site.conf");
        FAIL() << "accepted an unknown key";
    } catch (const ConfigError& error) {
        EXPECT_STREQ(error.what(), "site.conf:3: unknown setting 'bogus'");
    }
}

TEST(Config, Times) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"2026-11-20T23:59:59Z", 1795219199'000000},
        {"2026-11-20 23:59:59Z", 1795219199'000000},
        {"2026-11-20T23:59:59+00:00", 1795219199'000000},
        {"2026-11-20T23:59:59.25Z", 1795219199'250000},
        {"1970-01-01T00:00:00Z", 0},
    };
    for (const auto& [text, expected] : cases) {
        // A fraction may have fewer than six digits and is read as a decimal part: .25 is 250000
        // microseconds, not 25. A zero offset is accepted as another way to write Z.
        EXPECT_EQ(zorvik::parseUtc(text), expected) << text;
        // What formatUtc writes must be readable by parseUtc without loss, down to the
        // microsecond.
        EXPECT_EQ(zorvik::parseUtc(zorvik::formatUtc(expected)), expected) << text;
    }
    EXPECT_EQ(zorvik::formatUtc(1795219199'000001), "2026-11-20T23:59:59.000001Z");
    // The short form drops the fraction without rounding; rounding .999999 up would show midnight
    // of the next day.
    EXPECT_EQ(zorvik::formatUtc(1795219199'999999, false), "2026-11-20 23:59:59 UTC");
    // The calendar written digit by digit: a leap day, the turn of a year, and before 1970.
    const std::pair<std::int64_t, std::string> written[] = {
        {1709210096'000000, "2024-02-29T12:34:56.000000Z"},
        {1798761599'999999, "2026-12-31T23:59:59.999999Z"},
        {1798761600'000000, "2027-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {-86400'000000, "1969-12-31T00:00:00.000000Z"},
    };
    // Times before 1970 need division that rounds down: −1 microsecond belongs to the last second
    // of 1969, whereas plain integer division would give second 0. Exactly −86400 seconds must be
    // the start of 31 December, not the end of the day before.
    for (const auto& [microseconds, text] : written) EXPECT_EQ(zorvik::formatUtc(microseconds), text);
}

TEST(Config, ListenAddresses) {
    struct Case {
        std::string text;
        // When true, the host field holds the socket's path and the port is 0.
        bool unixSocket;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", false, "127.0.0.1", 8080},
        {"[::1]:9000", false, "::1", 9000},
        {"localhost:0", false, "localhost", 0},
        {"unix:/run/zorvik.sock", true, "/run/zorvik.sock", 0},
    };
    // The brackets around an IPv6 address only keep its colons apart from the port's and are not
    // part of the host. Port 0 is accepted for TCP, where binding to it lets the system choose a
    // free port.
    for (const auto& c : cases) {
        auto address = zorvik::parseListen(c.text);
        EXPECT_EQ(address.unixSocket, c.unixSocket) << c.text;
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

}  // namespace
