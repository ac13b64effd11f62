#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

// Only A-Z change: header names, host names and tokens are ASCII, and a locale must not decide.
std::string asciiLowerCase(std::string_view text);

// The trimmed, non-empty items of a comma-separated list.
std::vector<std::string_view> splitList(std::string_view list);

// Lowercase hexadecimal, two digits a byte.
std::string hexEncode(std::span<const unsigned char> bytes);

}  // namespace common
