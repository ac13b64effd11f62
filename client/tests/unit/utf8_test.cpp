/*
 * Checks how the first character is decoded from typed UTF-8 bytes and which characters count as a
 * yes. Decoding has three outcomes: a character, the replacement character for bytes that can
 * never become valid, or nothing while more bytes are needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/prompt.hpp"
#include "console/utf8.hpp"

namespace {

struct DecodeCase {
    const char* label;
    std::string bytes;
    // nullopt asks for more bytes; it is not an error.
    std::optional<char32_t> expected;
};

// Bytes after the first character are ignored. For example C5 BC gives 5 * 64 + 60 = 380, which is
// U+017C, whatever follows.
const DecodeCase decodeCases[] = {
    {"empty needs a fetch", "", std::nullopt},
    {"ASCII", "t\n", U't'},
    {"line end", "\n", U'\n'},
    {"CR", "\r\n", U'\r'},
    {"two bytes",
     "\xC5\xBC"
     "e",
     U'ż'},
    {"three bytes", "\xE2\x82\xAC", U'€'},
    {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600'},
    {"highest code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
    {"started two-byte needs more", "\xC5", std::nullopt},
    {"started three-byte needs more", "\xE2\x82", std::nullopt},
    {"started four-byte needs more", "\xF0\x9F\x98", std::nullopt},
    {"lone continuation byte", "\x80t", replacementCharacter},
    {"overlong two-byte", "\xC0\xAF", replacementCharacter},
    {"C1 lead", "\xC1\xBF", replacementCharacter},
    {"overlong three-byte", "\xE0\x80\xAF", replacementCharacter},
    {"surrogate", "\xED\xA0\x80", replacementCharacter},
    {"overlong four-byte", "\xF0\x80\x80\x80", replacementCharacter},
    {"past U+10FFFF", "\xF4\x90\x80\x80", replacementCharacter},
    {"F5 lead", "\xF5\x80\x80\x80", replacementCharacter},
    {"FF byte", "\xFF", replacementCharacter},
    {"bad second byte decides at once", "\xE2t", replacementCharacter},
    {"bad third byte decides at once", "\xE2\x82t", replacementCharacter},
};

TEST(FirstCharacter, Table) {
    for (const DecodeCase& c : decodeCases) {
        const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(firstCharacter({data, c.bytes.size()}), c.expected) << c.label;
    }
}

TEST(IsYes, OnlyYAndTInEitherCase) {
    for (const char32_t yes : {U'Y', U'y', U'T', U't'}) {
        EXPECT_TRUE(isYes(yes)) << static_cast<unsigned>(yes);
    }
    // The fullwidth t is U+FF54, whose low byte is an ASCII T, so narrowing the character before
    // comparing would wrongly accept it.
    for (const char32_t no :
         {U'n', U'N', U' ', U'\n', U'\r', U'1', U'ż', U'Ţ', U'ｔ', replacementCharacter, U'\0'}) {
        // Printed as a number, since C++20 does not allow a char32_t on a narrow stream.
        EXPECT_FALSE(isYes(no)) << static_cast<unsigned>(no);
    }
}

}  // namespace
