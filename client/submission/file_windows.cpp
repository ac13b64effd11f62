/*
 * Gets a file's size and streams its contents through Win32 calls. Both operations take a UTF-8
 * path, convert it with systemPath and open their own handle; a failed call is described with the
 * system's message and the path as the caller gave it.
 */
#include "submission/file.hpp"

#include <array>

#include <windows.h>

#include "windows_text.hpp"

namespace {

// The system's own message for `error`, in the user's language.
std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence the pointer to a pointer and the LocalFree below.
    // Ignoring inserts leaves placeholders such as %1 in place, as no arguments are supplied for
    // them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0) {
        return "error " + std::to_string(error);
    }
    std::wstring message(text, length);
    LocalFree(text);
    // System messages usually end in CR LF, which would break the one-line description.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    return toUtf8(message);
}

FileFailure systemFailure(const char* operation, const std::string& path, DWORD error) {
    return {std::string(operation) + " " + path + ": " + systemMessage(error)};
}

// Paths past MAX_PATH need the extended-length form, which takes only full paths.
std::wstring systemPath(const std::string& path) {
    const std::wstring wide = toUtf16(path);
    // MAX_PATH is 260, so paths from 248 UTF-16 units on are converted; one already in extended
    // form is left alone.
    if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) {
        return wide;
    }
    // With no buffer the call returns the size needed, terminating null included. The second call
    // returns the length without it, so the resize trims the null.
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return wide;
    }
    std::wstring full(length, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), length, full.data(), nullptr));
    if (full.starts_with(L"\\\\")) {
        // A network path swaps its two leading backslashes for the UNC prefix: \\server\share
        // becomes \\?\UNC\server\share.
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// Opens for reading only, letting others read and write meanwhile. Backup semantics let a
// directory open too, so that it fails where a directory fails: in the read.
HANDLE openForReading(const std::string& path) {
    // Delete sharing is not granted, so others cannot delete or rename the file while it is being
    // read.
    return CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

FileSize queryFileSize(const std::string& path) {
    // Opening the file itself, not a link to it, follows symbolic links and junctions.
    const HANDLE file = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {0, systemFailure("CreateFile", path, GetLastError())};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    // Taken before CloseHandle, which may replace the last error; it is used only if the query
    // failed.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!known) {
        return {0, systemFailure("GetFileInformationByHandle", path, error)};
    }
    // The size comes in two 32-bit halves: high 1 and low 0 mean 4294967296 bytes.
    const std::int64_t size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    return {size, std::nullopt};
}

std::optional<FileFailure> readFileChunks(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume) {
    const HANDLE file = openForReading(path);
    if (file == INVALID_HANDLE_VALUE) {
        return systemFailure("CreateFile", path, GetLastError());
    }
    std::array<unsigned char, 64 * 1024> chunk{};
    std::optional<FileFailure> failure;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            failure = systemFailure("ReadFile", path, GetLastError());
            break;
        }
        // At the end of a file ReadFile succeeds with zero bytes, so this is the normal way out.
        if (got == 0) {
            break;
        }
        // The span points into the reused buffer; a consumer that needs the bytes later must copy
        // them.
        consume({chunk.data(), got});
    }
    CloseHandle(file);
    return failure;
}
