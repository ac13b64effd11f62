// Words quoted the way Windows programs quote arguments for a child process must split back into
// the same words, and splitting any line at all must not fail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) {
        return word;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    (void)splitCommandLine(line);

    std::vector<std::string> words(1);
    for (const char c : line) {
        if (c == '\0') {
            words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : " ") + quoted(word);
    }
    if (splitCommandLine(joined) != words) {
        std::abort();
    }
    return 0;
}
