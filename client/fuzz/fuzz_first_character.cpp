// The decoder must stay inside the bytes it is given, ask for more only while they are a valid but
// unfinished start of a character, and give back only characters whose encoding they begin with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/utf8.hpp"

namespace {

std::string encoded(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<char32_t> character = firstCharacter({data, size});
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!character) {
        // Only an empty input or one to three bytes of an unfinished character may ask for more.
        if (size >= 4) {
            std::abort();
        }
        for (const std::uint8_t next : {0x80, 0x90, 0xA0, 0xB0, 0xBF}) {
            std::string longer = input;
            longer.append(4 - size, static_cast<char>(next));
            const auto completed = firstCharacter({reinterpret_cast<const std::uint8_t*>(longer.data()), 4});
            if (completed && *completed != replacementCharacter &&
                longer.rfind(encoded(*completed), 0) == 0 && size > 0) {
                return 0;
            }
        }
        if (size > 0) {
            std::abort();
        }
        return 0;
    }
    if (*character > 0x10FFFF || (*character >= 0xD800 && *character <= 0xDFFF)) {
        std::abort();
    }
    if (*character != replacementCharacter && input.rfind(encoded(*character), 0) != 0) {
        std::abort();
    }
    return 0;
}
