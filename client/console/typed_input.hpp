#pragma once

#include <cstddef>
#include <string>

// One fetch from what a console user has typed and the program has not yet taken: at most `capacity`
// bytes, the rest staying pending for the next fetch. Ctrl+Z (0x1A) at the start of what is pending
// makes this fetch the end of input (0) and is consumed; what follows it stays pending.
std::size_t takeTyped(std::string& pending, unsigned char* buffer, std::size_t capacity);
