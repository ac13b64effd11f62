/*
 * Decodes one character from the front of a byte sequence. The lead byte fixes the length and the
 * allowed range of the second byte, then the loop adds six bits per following byte.
 */
#include "console/utf8.hpp"

std::optional<char32_t> firstCharacter(std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The range the second byte must lie in rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
        // surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return replacementCharacter;
    }
    // Bytes are checked before more are asked for: E2 alone gives nothing, E2 41 gives U+FFFD at
    // once.
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return std::nullopt;
        }
        const unsigned char next = bytes[i];
        if (next < low || next > high) {
            return replacementCharacter;
        }
        low = 0x80;
        high = 0xBF;
        // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    return value;
}
