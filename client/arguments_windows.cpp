#include "arguments.hpp"

#include <windows.h>

#include "options.hpp"
#include "windows_text.hpp"

// The C runtime's own splitting differs on "" inside quotes, so argv is not used.
std::vector<std::string> commandLineWords(int, char**) {
    return splitCommandLine(toUtf8(GetCommandLineW()));
}
