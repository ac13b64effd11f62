#pragma once

#include <optional>
#include <span>

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// The first UTF-8 character of `bytes`. An invalid sequence gives U+FFFD. Nothing when `bytes` is
// empty or only a valid but unfinished start of a character, so that the caller fetches more.
std::optional<char32_t> firstCharacter(std::span<const unsigned char> bytes);
