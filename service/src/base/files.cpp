/*
 * Reads a file through its stream buffer in binary mode; an empty file gives an empty string, not
 * nothing.
 */
#include "base/files.hpp"

#include <fstream>
#include <sstream>

namespace zorvik {

std::optional<std::string> readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace zorvik
