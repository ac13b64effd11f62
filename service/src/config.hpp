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
    bool unix_socket = false;
    std::string host;  // or the socket's path
    int port = 0;
};

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string database = "zorvik-submissions.sqlite3";  // a file, or a postgresql:// address
    std::string password_file;                            // PostgreSQL password; PGPASSWORD works too
    std::optional<std::int64_t> stage_end_us;             // no end when absent
    std::int64_t grace_seconds = 0;
    double rate = 20;   // accepted requests per second and address; 0 turns the limit off
    double burst = 60;  // requests an address may send at once
    std::vector<std::string> trusted_proxies;  // besides loopback and the Unix socket
    int threads = 1;               // threads running the event loop; each serves any number of connections
    std::size_t max_batch = 2048;  // submissions written in one transaction
};

// Applies one setting by its name (`stage_end` or `stage-end`).
void apply_setting(Settings& settings, std::string_view key, std::string_view value);
// Applies every line of a config file's text; errors name the line.
void apply_config_text(Settings& settings, std::string_view text, const std::string& origin);
void apply_config_file(Settings& settings, const std::string& path);

ListenAddress parse_listen(std::string_view text);
// "2026-11-20T23:59:59Z" (or with +00:00, a space for the T, fractions of a second) to µs since 1970.
std::int64_t parse_utc(std::string_view text);
// µs since 1970 to "2026-11-20T12:34:56.123456Z", or to "2026-11-20 12:34:56 UTC" when !precise.
std::string format_utc(std::int64_t microseconds, bool precise = true);

bool is_postgres(std::string_view database);

}  // namespace zorvik
