#include "console/console.hpp"

#include <algorithm>
#include <string>

#include <windows.h>

#include "console/typed_input.hpp"
#include "windows_text.hpp"

namespace {

// A console handle answers the console-mode query and is not a pipe.
bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0 && GetFileType(handle) != FILE_TYPE_PIPE;
}

struct StandardHandle {
    HANDLE handle;
    bool console;
};

StandardHandle standardHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return {handle, isConsole(handle)};
}

struct StandardHandles {
    StandardHandle input;
    StandardHandle output;
    StandardHandle error;
};

// All three decided together, once, at the run's first output or input.
const StandardHandles& standardHandles() {
    static const StandardHandles handles{standardHandle(STD_INPUT_HANDLE), standardHandle(STD_OUTPUT_HANDLE),
                                         standardHandle(STD_ERROR_HANDLE)};
    return handles;
}

void write(const StandardHandle& target, std::string_view text) {
    if (target.console) {
        // The console shows UTF-16 correctly whatever its code page.
        const std::wstring wide = toUtf16(text);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
            if (!WriteConsoleW(target.handle, rest.data(), chunk, &written, nullptr) || written == 0) {
                return;
            }
            rest.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(target.handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

// A typed line, as UTF-8 with its CR LF; empty when the console read fails.
std::string readConsoleLine(HANDLE handle) {
    wchar_t line[4096];
    DWORD got = 0;
    if (!ReadConsoleW(handle, line, 4096, &got, nullptr)) {
        return {};
    }
    // A character outside the BMP cut in two by the buffer gets its second half now.
    if (got > 0 && line[got - 1] >= 0xD800 && line[got - 1] <= 0xDBFF) {
        wchar_t low = 0;
        DWORD more = 0;
        if (ReadConsoleW(handle, &low, 1, &more, nullptr) && more == 1) {
            std::wstring whole(line, got);
            whole += low;
            return toUtf8(whole);
        }
    }
    return toUtf8({line, got});
}

}  // namespace

void writeOutput(std::string_view text) {
    write(standardHandles().output, text);
}

void writeError(std::string_view text) {
    write(standardHandles().error, text);
}

std::size_t readInput(unsigned char* buffer, std::size_t capacity) {
    const StandardHandle& in = standardHandles().input;
    if (!in.console) {
        DWORD got = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(capacity, 1 << 20));
        return ReadFile(in.handle, buffer, ask, &got, nullptr) ? got : 0;
    }
    // What a typed line holds beyond one fetch stays for the next question.
    static std::string pending;
    if (pending.empty()) {
        pending = readConsoleLine(in.handle);
    }
    return takeTyped(pending, buffer, capacity);
}
