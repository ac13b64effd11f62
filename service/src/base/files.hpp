// Reading a file whole, as the settings, the record's keys and the record's own small files are read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvik {

// The file's bytes; nothing when it cannot be opened or read to its end.
std::optional<std::string> readWhole(const std::filesystem::path& path);

}  // namespace zorvik
