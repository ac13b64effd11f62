/*
 * Serves one fetch from the pending bytes, removing what it hands over.
 */
#include "console/typed_input.hpp"

#include <algorithm>

std::size_t takeTyped(std::string& pending, unsigned char* buffer, std::size_t capacity) {
    if (!pending.empty() && pending.front() == '\x1A') {
        pending.erase(0, 1);
        return 0;
    }
    // A 0x1A further in is copied like other bytes.
    const std::size_t count = std::min(capacity, pending.size());
    std::copy_n(pending.begin(), count, buffer);
    pending.erase(0, count);
    return count;
}
