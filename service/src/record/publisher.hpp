// The record's files in its directory: tiles, entry bundles and the signed checkpoint, written from
// the leaves in order. A file appears whole (written beside, then renamed into place), and the tiles a
// checkpoint covers are in place before the checkpoint is. A partial tile goes only once the
// checkpoint that names its successor (a wider partial, or the full tile) is in place, so a reader who
// starts from the checkpoint finds every tile it names, or else finds a newer checkpoint there.
// Nothing here is synced: every file can be made again from the database (the service does so at each
// start), and only the database's leaves are a promise.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "record/entry.hpp"
#include "record/note.hpp"
#include "record/tree.hpp"

namespace zorvik::record {

struct RecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes `bytes` as `path`, whole or not at all. Throws RecordError.
void writeWhole(const std::filesystem::path& path, std::string_view bytes, bool secret = false);
// The non-empty lines of a small file of the record (`key`, `witnesses`, `checkpoints/index`).
std::vector<std::string> linesOf(std::string_view text);

class Publisher {
  public:
    Publisher(std::filesystem::path directory, const Signer& signer);
    // Adds the next leaf; a tile that fills is written at once.
    void add(const Entry& entry);
    // Writes the unfinished tiles and a checkpoint of the tree as it stands, signed; returns its text
    // with the log's signature alone. A checkpoint of the same tree as the one in place keeps the
    // cosignatures that one carries, or those kept in checkpoints/<size> (after a restart).
    std::string publish();
    // A witness's cosignature of the checkpoint `body` of `size`, verified by the caller: kept in
    // checkpoints/<size>, and added to `checkpoint` while that is still this tree's. Safe to call
    // from another thread than the one that adds and publishes.
    void addCosignature(const std::string& body, const NoteSignature& cosignature, std::int64_t size);
    std::int64_t size() const { return builder_.size(); }
    Hash root() const { return builder_.root(); }

  private:
    void writeTile(const std::string& path, std::string bytes, bool full);
    // Removes the partial tiles that the checkpoint just written no longer names.
    void removeSuperseded();

    // A folder of partial tiles to empty after the next checkpoint, all but `kept` (a full tile's
    // folder goes whole: `kept` is empty).
    struct Superseded {
        std::filesystem::path folder;
        std::filesystem::path kept;
    };

    std::filesystem::path directory_;
    const Signer& signer_;
    TileBuilder builder_;
    std::vector<Superseded> superseded_;
    // The `checkpoint` file's note, as written: publish() and addCosignature() write it under the lock.
    std::mutex checkpointMutex_;
    Note current_;
};

// Adds a cosigned checkpoint to a record directory: `checkpoints/<size>` gains its signature lines
// (one per signer: a newer cosignature of the same tree replaces the older), `checkpoints/index` its
// size. Several witnesses may add at once: a lock file orders them.
void addCosigned(const std::string& directory, const Note& cosigned, std::int64_t size);

// The files beside the tiles that say how to read them: `key` (the log's verifier key), `witnesses`,
// `stage-end` and the page. Written at each start.
void writeRecordInfo(const std::filesystem::path& directory, const Verifier& log,
                     const std::vector<std::string>& witnesses, std::optional<std::int64_t> stageEndUs);

}  // namespace zorvik::record
