/*
 * Judges the parts of a submission by their text alone: the body's shape, its media type, the
 * sender's address and the line sent in answer. Bad input comes back as nullopt or false, and
 * nothing is kept between calls. clientAddress runs every address through canonicalAddress first,
 * so that two spellings of one address compare equal before it decides whether the forwarded
 * headers count.
 */
#include "checks.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "config.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

// A test on text, so it needs the canonical form: 0:0:0:0:0:0:0:1 matches only once it has become
// ::1.
bool isLoopback(const std::string& address) {
    return address == "::1" || address.starts_with("127.") || address.starts_with("::ffff:127.");
}

}  // namespace

std::optional<std::string> parseBody(std::string_view body) {
    constexpr std::string_view head = "{\"sha256\":\"", tail = "\"}";
    // The length must be 11 + 64 + 2 = 77 bytes. Checking it first keeps head and tail from
    // overlapping and the substr below in range.
    if (body.size() != head.size() + 64 + tail.size() || !body.starts_with(head) || !body.ends_with(tail))
        return std::nullopt;
    std::string_view digest = body.substr(head.size(), 64);
    bool hex = std::all_of(digest.begin(), digest.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) return std::nullopt;
    return std::string(digest);
}

bool acceptableContentType(std::string_view content_type) {
    std::size_t semicolon = content_type.find(';');
    // Without a semicolon the position is npos, and substr then takes the whole text.
    if (common::asciiLowerCase(common::trim(content_type.substr(0, semicolon))) != "application/json")
        return false;
    if (semicolon == std::string_view::npos) return true;
    std::string parameter = common::asciiLowerCase(common::trim(content_type.substr(semicolon + 1)));
    // One parameter only, and it may only say what JSON already is.
    return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string address(common::trim(text));
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
        return std::string(inet_ntop(AF_INET, bytes, canonical, sizeof canonical));
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return std::string(inet_ntop(AF_INET6, bytes, canonical, sizeof canonical));
    return std::nullopt;
}

std::string clientAddress(const Peer& peer, const std::vector<std::string>& trustedProxies) {
    std::string own = peer.address.empty() ? "unix" : canonicalAddress(peer.address).value_or(peer.address);
    bool trusted = peer.address.empty() || isLoopback(own) ||
                   std::any_of(trustedProxies.begin(), trustedProxies.end(), [&](const std::string& proxy) {
                       // Entries are normalised like the peer, so their spelling in the list does
                       // not matter.
                       return canonicalAddress(proxy).value_or(proxy) == own;
                   });
    if (!trusted) return own;
    // An empty or unreadable X-Real-IP falls through to X-Forwarded-For.
    if (auto real = canonicalAddress(peer.xRealIp)) return *real;
    // The last entry is the one our proxy appended; earlier ones are whatever the client claimed.
    std::string_view forwarded = peer.xForwardedFor;
    std::size_t comma = forwarded.rfind(',');
    if (auto last =
            canonicalAddress(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1)))
        return *last;
    return own;
}

std::string acceptedText(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs) {
    return "przyjęto skrót " + digest.substr(0, 8) + "… (nr " + std::to_string(receipt) + ") " +
           formatUtc(receivedUs, false);
}

}  // namespace zorvik
