#pragma once

#include <cstdint>

// The system clock as whole seconds since 1970-01-01 00:00:00 UTC, any fraction dropped.
std::int64_t currentUnixSeconds();
