/*
 * Makes the decisions of an exchange without any network traffic: where an address leads, what a
 * Location resolves to, which proxy applies, what a redirect status calls for and which Referer
 * goes with it. libcurl's URL API parses the addresses, through handles that free themselves. The
 * functions keep no state between calls: the environment's values arrive as arguments, and an
 * address that cannot be read gives an empty optional, not an error message.
 */
#include "submission/policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "text.hpp"

namespace {

struct FreeUrl {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, FreeUrl>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string copy = value;
    curl_free(value);
    return copy;
}

// The proxy address with a scheme, or nothing when the text cannot be read as one.
std::optional<std::string> readProxyAddress(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // A bare host:port means an HTTP proxy.
    const std::string address =
        text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
    // The flag admits schemes that libcurl has no transfer protocol for, such as socks5, which the
    // parser would otherwise refuse; the list below then narrows them to the proxy kinds accepted
    // here.
    Url url(curl_url());
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    const auto host = urlPart(url.get(), CURLUPART_HOST);
    static constexpr std::array<std::string_view, 4> proxySchemes = {"http", "https", "socks5", "socks5h"};
    if (!scheme || !host || host->empty() ||
        std::find(proxySchemes.begin(), proxySchemes.end(), common::asciiLowerCase(*scheme)) ==
            proxySchemes.end()) {
        return std::nullopt;
    }
    return urlPart(url.get(), CURLUPART_URL);
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), octet);
        if (error != std::errc() || end == text.data() || octet > 255 || end - text.data() > 3) {
            return std::nullopt;
        }
        address = (address << 8) | octet;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (i < 3) {
            if (text.empty() || text[0] != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    return address;
}

// Only a full pair is removed: "[::1]" becomes "::1", while "[::1" stays as it is.
std::string withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::string(host);
}

bool isLoopback(std::string_view host) {
    const std::string bare = common::asciiLowerCase(withoutBrackets(host));
    if (bare == "localhost" || bare == "::1" || bare == "0:0:0:0:0:0:0:1") {
        return true;
    }
    const auto address = ipv4(bare);
    return address && (*address >> 24) == 127;
}

// One NO_PROXY entry: "*", an address, an IPv4 range (a.b.c.d/n), or a domain, which also covers
// its subdomains ("example.org", ".example.org" for the subdomains only, "*.example.org" likewise),
// each optionally with ":port".
bool entryMatches(std::string_view entry, const std::string& host, int port) {
    if (entry == "*") {
        return true;
    }
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        // A range is compared by number only. A host given by name is not looked up, so it matches
        // no range, and a range written in IPv6 matches nothing.
        const auto network = ipv4(entry.substr(0, slash));
        const auto address = ipv4(host);
        unsigned bits = 0;
        const auto lengthText = entry.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), bits);
        if (!network || !address || error != std::errc() || end != lengthText.data() + lengthText.size() ||
            bits > 32) {
            return false;
        }
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (*network & mask) == (*address & mask);
    }
    std::string_view name = entry;
    std::optional<int> entryPort;
    // A port follows the last colon, unless the colon belongs to a bare IPv6 address.
    if (const auto colon = entry.rfind(':');
        colon != std::string_view::npos && (entry.front() == '[' || entry.find(':') == colon)) {
        // "[::1]:8443" splits into the name "[::1]" and the port 8443. If the text after the colon
        // is not entirely a number, the entry matches nothing.
        int value = 0;
        const auto portText = entry.substr(colon + 1);
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (error != std::errc() || end != portText.data() + portText.size()) {
            return false;
        }
        entryPort = value;
        name = entry.substr(0, colon);
    }
    if (entryPort && *entryPort != port) {
        return false;
    }
    const std::string bare = withoutBrackets(name);
    // An entry such as ":443" leaves no name, and an empty one must not reach the suffix
    // comparison below.
    if (bare.empty()) {
        return false;
    }
    if (bare.starts_with("*.") || bare.starts_with(".")) {
        const std::string suffix = bare.substr(bare.find('.'));
        return host.size() > suffix.size() && host.ends_with(suffix);
    }
    return host == bare || (host.size() > bare.size() && host.ends_with("." + bare));
}

// A line feed, 0x0a, becomes the four characters \x0a, one hex digit from each half of the byte.
// Bytes from 0x80 up pass unchanged, so UTF-8 text survives; without the cast they would be
// negative where char is signed and would count as control bytes.
std::string withControlBytesEscaped(std::string_view text) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0xf];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::optional<Target> targetOf(const std::string& address) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    const auto host = urlPart(url.get(), CURLUPART_HOST);
    const auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        return std::nullopt;
    }
    // atoi needs no error check here, because libcurl has already accepted the port as a number.
    return Target{*scheme, *host, std::atoi(port->c_str())};
}

std::optional<std::string> resolved(const std::string& from, const std::string& location) {
    // Control bytes make a Location unreadable, as in Go's URL parser; libcurl 8 would percent-encode
    // them and follow.
    if (std::any_of(location.begin(), location.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::nullopt;
    }
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    return urlPart(url.get(), CURLUPART_URL);
}

std::string checksumDocument(std::string_view checksum) {
    // The digest is hexadecimal text, so it needs no escaping inside the JSON string.
    return "{\"sha256\":\"" + std::string(checksum) + "\"}";
}

std::string exchangeFailure(std::string_view address, std::string_view cause) {
    return withControlBytesEscaped("Post \"" + std::string(address) + "\": " + std::string(cause));
}

std::optional<std::string> proxyFor(const ProxyEnvironment& environment, std::string_view scheme,
                                    std::string_view host, int port) {
    // Only https requests can get a proxy; after a redirect to http the connection is direct.
    if (common::asciiLowerCase(scheme) != "https" || isLoopback(host)) {
        return std::nullopt;
    }
    // The lower-case variable counts only when the upper-case one is empty. An upper-case value
    // that is set but unreadable means no proxy, not a second try with the other.
    const std::string& proxyText =
        environment.httpsProxyUpper.empty() ? environment.httpsProxyLower : environment.httpsProxyUpper;
    const std::optional<std::string> proxy = readProxyAddress(proxyText);
    if (!proxy) {
        return std::nullopt;
    }
    const std::string& noProxy =
        environment.noProxyUpper.empty() ? environment.noProxyLower : environment.noProxyUpper;
    // entryMatches compares bytes exactly, so host and entries are both lower-cased first.
    const std::string target = common::asciiLowerCase(withoutBrackets(host));
    for (const std::string_view entry : common::splitList(noProxy)) {
        if (entryMatches(common::asciiLowerCase(entry), target, port)) {
            return std::nullopt;
        }
    }
    return proxy;
}

// A redirect status without a Location is a final reply, and so are statuses such as 300 and 304
// even with one.
FollowUp followUpFor(long status, bool hasLocation) {
    if (!hasLocation) {
        return FollowUp::none;
    }
    switch (status) {
        case 301:
        case 302:
        case 303:
            return FollowUp::get;
        case 307:
        case 308:
            return FollowUp::repeat;
        default:
            return FollowUp::none;
    }
}

std::optional<std::string> refererFor(std::string_view from, std::string_view to) {
    Url source(curl_url());
    Url target(curl_url());
    if (!source || !target ||
        curl_url_set(source.get(), CURLUPART_URL, std::string(from).c_str(), 0) != CURLUE_OK ||
        curl_url_set(target.get(), CURLUPART_URL, std::string(to).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (common::asciiLowerCase(urlPart(source.get(), CURLUPART_SCHEME).value_or("")) == "https" &&
        common::asciiLowerCase(urlPart(target.get(), CURLUPART_SCHEME).value_or("")) == "http") {
        return std::nullopt;
    }
    curl_url_set(source.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(source.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(source.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return urlPart(source.get(), CURLUPART_URL);
}
