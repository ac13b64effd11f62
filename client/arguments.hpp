#pragma once

#include <string>
#include <vector>

// The command line as UTF-8 words, the program's name first, exactly as it was invoked.
std::vector<std::string> commandLineWords(int argc, char** argv);
