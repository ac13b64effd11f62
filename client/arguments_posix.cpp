/*
 * Copies the argument array into strings, stopping before its terminating null pointer.
 */
#include "arguments.hpp"

std::vector<std::string> commandLineWords(int argc, char** argv) {
    return {argv, argv + argc};
}
