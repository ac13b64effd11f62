// What a reader of the record takes from outside (a checkpoint, its signature lines, a verifier key,
// an entry, tiles), through the very parsers `record verify`, `witness` and `collect` use: whatever
// arrives, nothing crashes, and whatever is accepted is exactly what writing it back gives (so no two
// texts read as the same note, entry or key).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "record/entry.hpp"
#include "record/note.hpp"
#include "record/tree.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvik::record;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<Note> note = parseNote(text)) {
        require(noteText(*note) == text);
        if (std::optional<Checkpoint> checkpoint = parseCheckpoint(note->body))
            require(note->body.starts_with(checkpointBody(*checkpoint)));
    }
    if (std::optional<Entry> entry = parseEntry(text)) require(entryText(*entry) == text);
    if (std::optional<Verifier> verifier = parseVerifier(text)) require(verifier->text() == text);
    if (std::optional<std::string> bytes = unbase64(text)) require(base64(*bytes) == text);
    // Tiles made of the input's bytes, for a tree whose size the first bytes say.
    if (size >= 4) {
        const std::int64_t treeSize = (std::int64_t{data[0]} << 16 | data[1] << 8 | data[2]) + 1;
        const std::string tiles(text.substr(3));
        TileReader reader(treeSize, [&](const TileId& tile) -> std::optional<std::string> {
            const std::size_t at = static_cast<std::size_t>(tile.index + tile.level) % (tiles.size() + 1);
            if (at == tiles.size()) return std::nullopt;
            return tiles.substr(at, static_cast<std::size_t>(tile.width) * 32);
        });
        if (!reader.treeHash(treeSize)) require(!reader.failure().empty());
        reader.treeHash(data[3] % (treeSize + 1));
    }
    return 0;
}
