// Files that are promises: a witness's state and the evidence it keeps. Written beside, synced,
// renamed into place and the rename synced, so that a power cut or a kill -9 leaves the old file or
// the new one, never a part, and never the old one once the caller has been told the new one is in.
#pragma once

#include <filesystem>
#include <string_view>

namespace zorvik::record {

// Throws RecordError when the file cannot be written whole.
void writeDurably(const std::filesystem::path& path, std::string_view text);

}  // namespace zorvik::record
