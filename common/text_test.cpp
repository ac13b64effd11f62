/*
 * Checks the shared text helpers on short literals, including empty and blank-only input.
 */
#include <gtest/gtest.h>

#include <array>

#include "text.hpp"

namespace {

TEST(Text, TrimTakesOnlyTheGivenBlanksFromTheEnds) {
    EXPECT_EQ(common::trim(" \t a b \t "), "a b");
    EXPECT_EQ(common::trim(" \t "), "");
    // Line ends are not among the default blanks.
    EXPECT_EQ(common::trim("\r\nx\r\n"), "\r\nx\r\n");
    EXPECT_EQ(common::trim("\r x\r", " \r"), "x");
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(common::asciiLowerCase("Content-ENCODING: GZip"), "content-encoding: gzip");
    // The four signs are the ASCII neighbours of A-Z and a-z, and the bytes of the Polish letters
    // stay as they are.
    EXPECT_EQ(common::asciiLowerCase("ŁÓDŹ @[`{"), "ŁÓdŹ @[`{");
}

TEST(Text, SplitListDropsBlanksAndEmptyItems) {
    using List = std::vector<std::string_view>;
    EXPECT_EQ(common::splitList(""), List{});
    EXPECT_EQ(common::splitList(" , ,"), List{});
    EXPECT_EQ(common::splitList("a"), List{"a"});
    EXPECT_EQ(common::splitList(" a ,b,, \tc d "), (List{"a", "b", "c d"}));
}

TEST(Text, HexEncodeIsLowercaseTwoDigitsAByte) {
    // 0x0f needs its leading zero.
    const std::array<unsigned char, 5> bytes{0x00, 0x0f, 0xa0, 0x7e, 0xff};
    EXPECT_EQ(common::hexEncode(bytes), "000fa07eff");
    EXPECT_EQ(common::hexEncode({}), "");
}

}  // namespace
