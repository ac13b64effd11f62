// Settings of the service: a small `key = value` file, overridden by command-line options.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    bool unixSocket = false;
    std::string host;  // or the socket's path
    int port = 0;
};

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string database = "zorvik-submissions.sqlite3";  // a file, or a postgresql:// address
    std::string passwordFile;                             // PostgreSQL password; PGPASSWORD works too
    std::optional<std::int64_t> stageEndUs;               // no end when absent
    // `stage_end = unset`, as a fresh install's configuration has it: the service will not serve
    // until the organiser has said when the stage ends (or `none`).
    bool stageEndUnset = false;
    std::int64_t graceSeconds = 0;
    double rate = 20;   // accepted requests per second and address; 0 turns the limit off
    double burst = 60;  // requests an address may send at once
    std::vector<std::string> trustedProxies;  // the proxies whose X-Real-IP is believed (TCP peers)
    std::string socketGroup;                  // the group that may reach the Unix socket (nginx's)
    int threads = 1;              // threads running the event loop; each serves any number of connections
    std::size_t maxBatch = 2048;  // submissions written in one transaction
    std::string recordDir;        // where the public record is written; no record when empty
    std::string recordKey;        // the file of the key that signs the record's checkpoints
    std::string recordUrl;        // where contestants find the record, named in each receipt
    std::vector<std::string> recordWitnesses;  // the witnesses' verifier keys, published with the record
    std::string recordPolicy;      // a C2SP tlog-policy file: the witnesses each checkpoint is pushed to
    std::string recordPolicyText;  // its text as read when the setting was applied (main.cpp checks it)
};

// Why the service must not serve with these settings yet; nothing when it may.
std::optional<std::string> notReady(const Settings& settings);

// Applies one setting by its name (`stage_end` or `stage-end`).
void applySetting(Settings& settings, std::string_view key, std::string_view value);
// Applies every line of a config file's text; errors name the line.
void applyConfigText(Settings& settings, std::string_view text, const std::string& origin);
void applyConfigFile(Settings& settings, const std::string& path);

ListenAddress parseListen(std::string_view text);
// "2026-11-20T23:59:59Z" (or with +00:00, a space for the T, fractions of a second) to µs since 1970.
std::int64_t parseUtc(std::string_view text);
// µs since 1970 to "2026-11-20T12:34:56.123456Z", or to "2026-11-20 12:34:56 UTC" when !precise.
std::string formatUtc(std::int64_t microseconds, bool precise = true);

bool isPostgres(std::string_view database);

}  // namespace zorvik
