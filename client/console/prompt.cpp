#include "console/prompt.hpp"

#include <array>
#include <optional>

#include "console/console.hpp"
#include "console/utf8.hpp"

namespace {

constexpr std::array<char32_t, 4> acceptedAnswers = {U'Y', U'y', U'T', U't'};

// Fetches until the buffer holds a whole first character. Nothing when input ends before one byte.
std::optional<char32_t> readFirstCharacter() {
    std::array<unsigned char, answerBufferSize> buffer{};
    std::size_t held = 0;
    for (;;) {
        const std::span<const unsigned char> fetched(buffer.data(), held);
        if (const std::optional<char32_t> character = firstCharacter(fetched)) {
            return character;
        }
        const std::size_t got = readInput(buffer.data() + held, buffer.size() - held);
        if (got == 0) {
            // A sequence cut short by the end of input is not a character.
            return held == 0 ? std::nullopt : std::optional<char32_t>(replacementCharacter);
        }
        held += got;
    }
}

}  // namespace

bool isYes(char32_t answer) {
    for (const char32_t accepted : acceptedAnswers) {
        if (answer == accepted) {
            return true;
        }
    }
    return false;
}

bool askQuestion(std::string_view question) {
    if (!question.empty()) {
        writeOutput(question);
    }
    const std::optional<char32_t> answer = readFirstCharacter();
    if (!question.empty()) {
        writeOutput("\n");
    }
    return answer.has_value() && isYes(*answer);
}
