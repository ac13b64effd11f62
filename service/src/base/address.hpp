// IP addresses read from text in the one form the service keeps them: an IPv4 address mapped into
// IPv6 (::ffff:10.0.0.2, as a dual-stack socket reports IPv4 peers) is the IPv4 address. Used for the
// client's address, the rate limit's key and the proxies in the settings alike.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

struct IpAddress {
    bool v4 = false;
    std::array<unsigned char, 16> bytes{};  // an IPv4 address in the first four
};

// The address the text spells exactly (no blanks), or nothing.
std::optional<IpAddress> parseIpAddress(std::string_view text);
// Its canonical text: dotted IPv4, or IPv6 as inet_ntop writes it.
std::string ipText(const IpAddress& address);

}  // namespace zorvik
