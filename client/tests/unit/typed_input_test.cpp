#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/typed_input.hpp"

namespace {

// Every fetch a run of questions would make from `typed`, with `capacity` bytes each; "<end>" marks a
// fetch that reported the end of input.
std::vector<std::string> fetches(std::string typed, std::size_t capacity, int count) {
    std::vector<std::string> result;
    std::vector<unsigned char> buffer(capacity);
    for (int i = 0; i < count; ++i) {
        const std::size_t got = takeTyped(typed, buffer.data(), capacity);
        result.push_back(got == 0 ? "<end>"
                                  : std::string(buffer.begin(), buffer.begin() + static_cast<long>(got)));
    }
    return result;
}

TEST(TakeTyped, Table) {
    using Fetches = std::vector<std::string>;
    // Ctrl+Z and Enter at one question: that question meets the end of input, the next gets the line end.
    EXPECT_EQ(fetches("\x1A\r\n", 4096, 2), (Fetches{"<end>", "\r\n"}));
    EXPECT_EQ(fetches("\x1Atak\r\n", 4096, 2), (Fetches{"<end>", "tak\r\n"}));
    // Only at the start of what is pending does Ctrl+Z end the input.
    EXPECT_EQ(fetches("t\x1A\r\n", 4096, 1), (Fetches{"t\x1A\r\n"}));
    EXPECT_EQ(fetches("t\r\n", 4096, 2), (Fetches{"t\r\n", "<end>"}));
    // A line longer than one fetch is handed over in pieces.
    EXPECT_EQ(fetches("abcdefg\r\n", 4, 4), (Fetches{"abcd", "efg\r", "\n", "<end>"}));
    EXPECT_EQ(fetches("abcd\x1A\r\n", 4, 3), (Fetches{"abcd", "<end>", "\r\n"}));
}

}  // namespace
