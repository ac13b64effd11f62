/*
 * Turns address text into bytes and back with inet_pton and inet_ntop, trying IPv4 first and
 * folding IPv4-mapped IPv6 into plain IPv4, so both spellings give equal values.
 */
#include "base/address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zorvik {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // inet_pton wants a terminated string; a longer text is no address anyway.
    char terminated[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    IpAddress address;
    if (inet_pton(AF_INET, terminated, address.bytes.data()) == 1) {
        address.v4 = true;
        return address;
    }
    if (inet_pton(AF_INET6, terminated, address.bytes.data()) != 1) return std::nullopt;
    constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.bytes.data(), mapped, sizeof mapped) == 0) {
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::memset(address.bytes.data() + 4, 0, 12);
        address.v4 = true;
    }
    return address;
}

std::string ipText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
}

}  // namespace zorvik
