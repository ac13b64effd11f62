#pragma once

// UTF-8 inside the program, UTF-16 at the Win32 calls.

#include <string>
#include <string_view>

// Invalid UTF-8 becomes U+FFFD.
std::wstring toUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);
