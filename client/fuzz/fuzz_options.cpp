// Arguments are the input split at NUL bytes. Whatever they are, the parser must either hand back a
// tail of them unchanged or name the offending argument in a single line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += static_cast<char>(data[i]);
        }
    }
    const OptionOutcome outcome = parseOptions(arguments);
    switch (outcome.kind) {
        case OptionOutcome::Kind::positional: {
            if (outcome.positional.size() > arguments.size() || !outcome.errorLine.empty()) {
                std::abort();
            }
            const auto tail = arguments.end() - static_cast<std::ptrdiff_t>(outcome.positional.size());
            if (!std::equal(tail, arguments.end(), outcome.positional.begin())) {
                std::abort();
            }
            break;
        }
        case OptionOutcome::Kind::help:
            if (!outcome.errorLine.empty() || !outcome.positional.empty()) {
                std::abort();
            }
            break;
        case OptionOutcome::Kind::undefined:
        case OptionOutcome::Kind::badSyntax:
            if (outcome.errorLine.empty() || outcome.errorLine.back() != '\n' ||
                !outcome.positional.empty()) {
                std::abort();
            }
            break;
    }
    return 0;
}
