#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Limits of one submission exchange.
inline constexpr std::chrono::seconds HTTPtimeout{30};       // the whole exchange, redirects included
inline constexpr std::chrono::seconds handshakeTimeout{10};  // one TLS handshake
// Connecting for one request: the name, the TCP connection, a proxy's tunnel and the TLS handshake;
// each address of a name but the last gets at most half of what is left of it (see send.cpp).
inline constexpr std::chrono::seconds connectTimeout{30};
inline constexpr int maxRequests = 10;
inline constexpr int maxInformationalReplies = 5;
inline constexpr std::size_t maxFollowedBodySize = 2048;  // read from a redirect reply, then dropped
// A service that streams without end, or a small gzip bomb, must not exhaust memory: past this much
// (decompressed) body the reading stops as if it had failed.
inline constexpr std::size_t maxReplyBodySize = 1024 * 1024;
// All header lines of the replies to one request: far above what a service sends, and just below the
// HTTP client's own 300 KiB, so that the program decides and names the cause.
inline constexpr std::size_t maxReplyHeaderSize = 256 * 1024;

// Where an address leads: scheme, host and port (the scheme's default when none is given).
struct Target {
    std::string scheme;
    std::string host;
    int port = 0;
};
std::optional<Target> targetOf(const std::string& address);

// `location` (a Location field's value) taken relative to the address `from`.
std::optional<std::string> resolved(const std::string& from, const std::string& location);

// The one document the program sends: {"sha256":"<checksum>"}.
std::string checksumDocument(std::string_view checksum);

// "Post "<address>": <cause>", the form every failed exchange is reported in.
// Control bytes, which may come from the network, are shown escaped (\x1b), so that they never act on
// the user's terminal.
std::string exchangeFailure(std::string_view address, std::string_view cause);

// The proxy variables as the environment gives them; an unset one is empty.
struct ProxyEnvironment {
    std::string httpsProxyUpper;  // HTTPS_PROXY
    std::string httpsProxyLower;  // https_proxy
    std::string noProxyUpper;     // NO_PROXY
    std::string noProxyLower;     // no_proxy
};

// The proxy to reach `host`:`port` over `scheme` through, as an address for the HTTP client, or
// nothing for a direct connection. An unreadable proxy address is ignored; localhost and loopback
// addresses are always reached directly.
std::optional<std::string> proxyFor(const ProxyEnvironment& environment, std::string_view scheme,
                                    std::string_view host, int port);

// What follows a reply: nothing (it is the final reply), a GET without body, or the same request again.
enum class FollowUp { none, get, repeat };
FollowUp followUpFor(long status, bool hasLocation);

// The Referer for a request that follows `from`: `from` without user information, and nothing when
// going from https to http.
std::optional<std::string> refererFor(std::string_view from, std::string_view to);
