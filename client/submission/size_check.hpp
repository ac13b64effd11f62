#pragma once

#include <cstdint>
#include <string>

// The largest accepted solution file, in bytes.
inline constexpr std::int64_t maxFileSize = 200000;

// `value` with exactly two decimals, correctly rounded from its exact binary value, ties to even.
std::string formatTwoDecimals(double value);

// The line for a file over the limit, LF included.
std::string tooLargeMessage(std::int64_t sizeFi);
