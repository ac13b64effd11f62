// The pure parts of handling a submission: what is accepted, from whom, and what is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

inline constexpr std::size_t maxBodyBytes = 1024;

// The digest from a body that is exactly {"sha256":"<64 lowercase hex>"}.
std::optional<std::string> parseBody(std::string_view body);

// application/json, optionally with charset=utf-8, in any letter case.
bool acceptableContentType(std::string_view content_type);

// The canonical text of an IPv4 or IPv6 address, or nothing when it is not one.
std::optional<std::string> canonicalAddress(std::string_view text);

struct Peer {
    std::string address;  // empty for a Unix socket peer
    std::string xRealIp;
    std::string xForwardedFor;
};

// The address a submission is recorded under: what the proxy says when the peer is trusted
// (a listed proxy, loopback or the Unix socket), otherwise the peer itself.
std::string clientAddress(const Peer& peer, const std::vector<std::string>& trustedProxies);

std::string acceptedText(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs);

}  // namespace zorvik
