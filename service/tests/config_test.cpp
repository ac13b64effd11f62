#include <gtest/gtest.h>

#include "config.hpp"

namespace {

using zorvik::ConfigError;
using zorvik::Settings;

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
    EXPECT_EQ(settings.stageEndUs, 1795219199'000000);
    EXPECT_EQ(settings.graceSeconds, 300);
    EXPECT_EQ(settings.rate, 2.5);
    EXPECT_EQ(settings.burst, 10);
    EXPECT_EQ(settings.trustedProxies, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(settings.threads, 64);
    EXPECT_EQ(settings.maxBatch, 500u);
}

TEST(Config, LaterSettingsOverride) {
    Settings settings;
    zorvik::applyConfigText(settings, "rate = 5\nstage_end = 2026-11-20T23:59:59Z\n", "file");
    zorvik::applySetting(settings, "rate", "7");
    zorvik::applySetting(settings, "stage-end", "none");
    EXPECT_EQ(settings.rate, 7);
    EXPECT_FALSE(settings.stageEndUs);
}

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
    };
    for (const auto& [name, text] : cases) {
        Settings settings;
        EXPECT_THROW(zorvik::applyConfigText(settings, text, "bad.conf"), ConfigError) << name;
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
        EXPECT_EQ(zorvik::parseUtc(text), expected) << text;
        EXPECT_EQ(zorvik::parseUtc(zorvik::formatUtc(expected)), expected) << text;
    }
    EXPECT_EQ(zorvik::formatUtc(1795219199'000001), "2026-11-20T23:59:59.000001Z");
    EXPECT_EQ(zorvik::formatUtc(1795219199'999999, false), "2026-11-20 23:59:59 UTC");
}

TEST(Config, ListenAddresses) {
    struct Case {
        std::string text;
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
    for (const auto& c : cases) {
        auto address = zorvik::parseListen(c.text);
        EXPECT_EQ(address.unixSocket, c.unixSocket) << c.text;
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

}  // namespace
