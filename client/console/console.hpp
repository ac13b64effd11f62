#pragma once

#include <cstddef>
#include <string_view>

// Writes `text` (UTF-8, LF line ends) to standard output in one piece; the outcome is ignored.
void writeOutput(std::string_view text);

// The same for standard error, which carries only the option parser's lines.
void writeError(std::string_view text);

// One fetch from standard input into `buffer`: a typed line on a terminal, whatever is available of
// a pipe or file. Returns the byte count, or 0 at the end of input and on a failed read.
std::size_t readInput(unsigned char* buffer, std::size_t capacity);
