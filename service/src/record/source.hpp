// Where a reader of the record finds its files: a directory (a saved copy, or the organisers' own) or
// an https address (the published one). A file that is not there is nothing; a source that fails
// otherwise throws RecordError, so that "missing" is never mistaken for "unreadable".
#pragma once

#include <memory>
#include <optional>
#include <string>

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

// A tile or bundle as the tree of `treeSize` has it: its own file, or, once that is gone (a partial
// tile replaced by the full one), the first `width` items of the full one.
std::optional<std::vector<Hash>> readTile(Source& source, const TileId& tile);
std::optional<std::vector<std::string>> readBundle(Source& source, std::int64_t index, int width);

}  // namespace zorvik::record
