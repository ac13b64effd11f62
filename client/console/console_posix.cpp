/*
 * Passes bytes straight to and from the standard descriptors, restarting calls that a signal
 * interrupted.
 */
#include "console/console.hpp"

#include <unistd.h>
#include <cerrno>

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // A pipe or terminal may accept part of the text, so the loop goes on with what is left.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void writeOutput(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void writeError(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

std::size_t readInput(unsigned char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, capacity);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A failed read becomes 0, which callers take as the end of input.
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }
}
