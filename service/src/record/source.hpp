// Where a reader of the record finds its files: a directory (a saved copy, or the organisers' own) or
// an https address (the published one). A file that is not there is nothing; a source that fails
// otherwise throws RecordError, so that "missing" is never mistaken for "unreadable".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "record/publisher.hpp"
#include "record/tree.hpp"

namespace zorvik::record {

class Source {
  public:
    virtual ~Source() = default;
    virtual std::optional<std::string> read(const std::string& path) = 0;
    virtual std::string describe() const = 0;
};

// "https://..." or "http://..." is an address; anything else a directory.
std::unique_ptr<Source> openSource(const std::string& where);

// A tile the checkpoint names is not there, nor the full tile that replaces a partial one. On a live
// record that is a partial tile replaced by a wider one since the checkpoint was read: the publisher
// removes it only once the checkpoint naming the wider one is in place (publisher.hpp), so reading
// again from the checkpoint reads a newer tree. Only a record that outgrows its reader that many
// times running, or one that lacks the tile, is called broken.
struct TileGone : RecordError {
    using RecordError::RecordError;
};
inline constexpr int readAttempts = 3;

// A tile or bundle as the tree has it: its own file, or, once that is gone (a partial tile replaced
// by the full one), the first `width` items of the full one. Nothing when it is malformed; TileGone
// when neither file is there.
std::optional<std::vector<Hash>> readTile(Source& source, const TileId& tile);
std::optional<std::vector<std::string>> readBundle(Source& source, std::int64_t index, int width);

// A source that holds the right edge of one tree (its partial tiles and bundle, or the full ones that
// replaced them, read at once right after its checkpoint), so that a long read of the rest, whose
// files never change, still finds them.
class EdgeSource final : public Source {
  public:
    explicit EdgeSource(Source& inner) : inner_(inner) {}
    // Reads the edge of a tree of `size`; TileGone when a file of it is gone and no full tile replaces it.
    void pin(std::int64_t size);
    std::optional<std::string> read(const std::string& path) override;
    std::string describe() const override { return inner_.describe(); }

  private:
    Source& inner_;
    std::vector<std::pair<std::string, std::string>> pinned_;
};

}  // namespace zorvik::record
