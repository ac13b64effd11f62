// The pure parts of handling a submission: what is accepted, from whom, and what is answered. Nothing
// here touches a socket, a clock or the store, so every rule can be tried on made-up heads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace zorvik {

inline constexpr std::size_t maxBodyBytes = 1024;
inline constexpr std::size_t maxHeadBytes = 8192;

// A reply the service gives: its status, its text, and at most one extra header.
struct Reply {
    int status = 200;
    std::string text;
    const char* header = nullptr;
    const char* value = nullptr;
};

// What the head says of the body: how many bytes follow, that chunks follow, or that it cannot be read.
struct Framing {
    enum Kind { Length, Chunked, Invalid } kind = Length;
    std::uint64_t length = 0;
};

// From the head's Transfer-Encoding and Content-Length fields, each absent or its value.
Framing framingOf(std::optional<std::string_view> transferEncoding,
                  std::optional<std::string_view> contentLength);

// The request target's path: without the query, %XX decoded.
std::string pathOf(std::string_view target);

// What the service needs to know of a request's head to judge it.
struct Head {
    std::string_view method;
    std::string path;  // as pathOf gives it
    std::string_view contentType;
    Framing framing;
    std::int64_t arrivedUs = 0;  // when the head was read, µs since 1970
};

// Everything that the head alone decides, in the order a contestant needs to hear it: after the
// stage end nothing else matters. The rate limit comes after these, so that it counts only
// requests that could be stored.
std::optional<Reply> judgeHead(const Head& head, const Settings& settings);
Reply rateLimited();
Reply badRequest();
Reply badBody();
Reply notStored();
// Neither 200 nor 503, which promise stored and not stored: the database left the batch's fate open
// past the senders' time. Sent again, the file is stored (again) under a new receipt.
Reply outcomeUnknown();
// With the record's address when there is one: where the contestant can check the receipt; with
// the receipt's token (record/receipt.hpp) when the log signed one.
Reply accepted(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs,
               std::string_view recordUrl = {}, std::string_view token = {});

// The digest from a body that is exactly {"sha256":"<64 lowercase hex>"}.
std::optional<std::string> parseBody(std::string_view body);

// application/json, optionally with charset=utf-8, in any letter case.
bool acceptableContentType(std::string_view contentType);

// The canonical text of an IPv4 or IPv6 address, or nothing when it is not one. An IPv4 address
// mapped into IPv6 (::ffff:10.0.0.2, as a dual-stack socket reports it) is the IPv4 address.
std::optional<std::string> canonicalAddress(std::string_view text);

struct Peer {
    bool unixSocket = false;  // came through the Unix socket, which only the proxy can reach
    std::string address;      // the TCP peer's numeric address
    std::string xRealIp;
    std::string xForwardedFor;
};

// The address a submission is recorded under: what the proxy says when the peer is trusted (the
// Unix socket, or exactly one of the listed proxies), otherwise the peer itself.
std::string clientAddress(const Peer& peer, const std::vector<std::string>& trustedProxies);

std::string acceptedText(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs,
                         std::string_view recordUrl = {}, std::string_view token = {});

}  // namespace zorvik
