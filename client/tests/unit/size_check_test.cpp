/*
 * Checks the Polish message for a file that is too large, above all its percentage of the
 * 200000-byte limit, and the two-decimal formatting on its own.
 */
#include <gtest/gtest.h>

#include "submission/size_check.hpp"

namespace {

struct PercentCase {
    std::int64_t size;
    // For 200001 the exact value is 100.0005, which rounds to 100.00.
    const char* percentage;
};

// 200250 is exactly 100.125 (a tie, so the even digit); 200750 lies just below 100.375.
const PercentCase percentCases[] = {
    {200001, "100.00"}, {200250, "100.12"},         {200750, "100.37"},
    {200999, "100.50"}, {201000, "100.50"},         {300000, "150.00"},
    {400000, "200.00"}, {1999999999, "1000000.00"}, {9223372036854775807, "4611686018427388.00"},
};

TEST(TooLargeMessage, PercentageIsCorrectlyRounded) {
    for (const PercentCase& c : percentCases) {
        EXPECT_EQ(tooLargeMessage(c.size), "Przekroczono dozwolony rozmiar pliku: " + std::to_string(c.size) +
                                               "/200000 bajtów (" + c.percentage + "%)\n")
            << c.size;
    }
}

TEST(FormatTwoDecimals, TiesGoToEven) {
    EXPECT_EQ(formatTwoDecimals(0.125), "0.12");
    // Both 0.125 and 0.375 are exact in binary, so these are true ties.
    EXPECT_EQ(formatTwoDecimals(0.375), "0.38");
    EXPECT_EQ(formatTwoDecimals(2.5), "2.50");
    // 301 digits, the point and two decimals: long values must not be cut.
    EXPECT_EQ(formatTwoDecimals(1e300).size(), 304u);
}

}  // namespace
