#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

// A file-system failure: the system operation, the path unchanged, ": " and the system's message.
struct FileFailure {
    std::string description;
};

struct FileSize {
    std::int64_t bytes = 0;
    std::optional<FileFailure> failure;
};

// The size of the file at `path`, following symbolic links and junctions.
FileSize queryFileSize(const std::string& path);

// Reads the file at `path` from start to end, handing each chunk to `consume` as it arrives, so
// memory stays bounded whatever the file has grown to. Opens for reading only, others may read and
// write it meanwhile. Nothing on success.
std::optional<FileFailure> readFileChunks(const std::string& path,
                                          const std::function<void(std::span<const unsigned char>)>& consume);
