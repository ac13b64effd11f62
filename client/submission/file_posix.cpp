/*
 * Gets a file's size and streams its contents through POSIX calls, turning a failed call into a
 * description built from errno.
 */
#include "submission/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

// The error number is passed by value, so building the text cannot change it.
FileFailure systemFailure(const char* operation, const std::string& path, int error) {
    return {std::string(operation) + " " + path + ": " + std::strerror(error)};
}

}  // namespace

FileSize queryFileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {0, systemFailure("stat", path, errno)};
    }
    return {static_cast<std::int64_t>(status.st_size), std::nullopt};
}

std::optional<FileFailure> readFileChunks(
    const std::string& path, const std::function<void(std::span<const unsigned char>)>& consume) {
    int fd = -1;
    do {
        // O_CLOEXEC keeps the descriptor from programs started by exec.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return systemFailure("open", path, errno);
    }
    std::array<unsigned char, 64 * 1024> chunk{};
    std::optional<FileFailure> failure;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The message is built before close, which could overwrite errno. Chunks read earlier
            // have already reached the consumer.
            failure = systemFailure("read", path, errno);
            break;
        }
        if (got == 0) {
            break;
        }
        // The buffer is reused by the next read, so the span's contents hold only during this
        // call.
        consume({chunk.data(), static_cast<std::size_t>(got)});
    }
    ::close(fd);
    return failure;
}
