/*
 * Small text helpers. trim and splitList return views into the caller's text, which must outlive
 * them; the other two build new strings.
 */
#include "text.hpp"

namespace common {

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Some character is not blank here, so the second search succeeds too; for " a " both give 1
    // and the length is 1.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string asciiLowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> items;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) {
            items.push_back(item);
        }
        // Without a comma, npos + 1 would wrap to 0 and the loop would never end.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return items;
}

std::string hexEncode(std::span<const unsigned char> bytes) {
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

}  // namespace common
