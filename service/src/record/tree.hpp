// The record's Merkle tree (RFC 6962 / RFC 9162 hashing) and its tiles (height 8), apart from any
// file or database: the builder only takes entries and hands back tiles, so the same code makes the
// published tiles, rebuilds them, and checks someone else's.
//
// Invariant of `TileBuilder`: it holds only the last, unfinished tile of each level and the entries of
// the last unfinished bundle, never the whole tree: at most 256 hashes a level (a few levels for any
// contest) and 256 entries. A finished tile is handed to the caller once and forgotten.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::record {

using Hash = std::array<unsigned char, 32>;

inline constexpr int tileHeight = 8;
inline constexpr std::int64_t tileWidth = 256;  // 2^tileHeight

Hash sha256(std::span<const unsigned char> bytes);
Hash leafHash(std::string_view entry);
Hash nodeHash(const Hash& left, const Hash& right);
Hash emptyRoot();  // the root of a tree with no leaves: SHA-256 of nothing

// A tile's place: `level` counts tiles (tree level 8·level), `index` counts tiles along the level,
// `width` the hashes (or entries) it holds, 1..256.
struct TileId {
    int level = 0;
    std::int64_t index = 0;
    int width = tileWidth;
    bool operator==(const TileId&) const = default;
};

// "tile/<L>/<N>[.p/<W>]"; entry bundles are "tile/entries/<N>[.p/<W>]".
std::string tilePath(const TileId& tile);
std::string bundlePath(std::int64_t index, int width);
// Where the tile's partial versions live ("tile/<L>/<N>.p"), to remove them once it has grown.
std::string partialsPath(const std::string& fullPath);
// Which tile of a tree of `size` holds the hash at tile level `level`, position `position`.
TileId tileHolding(int level, std::int64_t position, std::int64_t size);

// Hashes of a tree combined up: the root of the complete subtree whose 2^k leaves (or lower-level
// hashes) are given, k >= 0.
Hash combine(std::span<const Hash> hashes);

class TileBuilder {
  public:
    // A finished tile's bytes: 32 bytes a hash.
    using TileDone = std::function<void(const TileId&, std::string bytes)>;
    // A finished bundle: each entry prefixed by its length, a big-endian uint16.
    using BundleDone = std::function<void(std::int64_t index, std::string bytes)>;

    TileBuilder(TileDone tileDone, BundleDone bundleDone)
        : tileDone_(std::move(tileDone)), bundleDone_(std::move(bundleDone)) {}

    // Entries are at most 65535 bytes (the bundle's length prefix); the record's are about 100.
    void append(std::string_view entry);
    std::int64_t size() const { return size_; }
    Hash root() const;
    // The last unfinished tile of each level, and the last bundle, as they stand; nothing for a level
    // whose last tile is full (it was handed over when it filled).
    void partials(const TileDone& tile,
                  const std::function<void(std::int64_t, int, std::string)>& bundle) const;

  private:
    struct Level {
        std::int64_t index = 0;
        std::vector<Hash> hashes;
    };
    void add(std::size_t level, const Hash& hash);

    TileDone tileDone_;
    BundleDone bundleDone_;
    std::int64_t size_ = 0;
    std::vector<Level> levels_;
    std::string bundle_;
    int bundleCount_ = 0;
};

std::string tileBytes(std::span<const Hash> hashes);
// The tile's hashes; nothing when the bytes are not a whole number of hashes.
std::optional<std::vector<Hash>> tileHashes(std::string_view bytes);

// Hashes of a tree read from its tiles: `read` gives a tile's bytes, nothing when it cannot.
// `treeHash` is the root of the first `size` leaves of the tree whose tiles these are: two sizes
// checked against the same tiles prove the smaller tree a prefix of the larger (that is what a
// consistency proof shows).
class TileReader {
  public:
    using Read = std::function<std::optional<std::string>(const TileId&)>;
    TileReader(std::int64_t treeSize, Read read) : treeSize_(treeSize), read_(std::move(read)) {}
    // Nothing when a tile needed is missing or malformed; `failure` then says which.
    std::optional<Hash> treeHash(std::int64_t size);
    std::optional<Hash> leaf(std::int64_t index);
    // The root of the leaves [begin, end), 0 <= begin < end <= the tree's size.
    std::optional<Hash> subtree(std::int64_t begin, std::int64_t end);
    const std::string& failure() const { return failure_; }

  private:
    std::optional<Hash> stored(int treeLevel, std::int64_t position);
    const std::vector<Hash>* tile(const TileId& id);

    std::int64_t treeSize_;
    Read read_;
    std::vector<std::pair<TileId, std::vector<Hash>>> cache_;  // a few tiles: a path's worth
    std::string failure_;
};

// RFC 6962 §2.1.2's PROOF(oldSize, D[newSize]) from the hashes the tiles hold: what a witness needs
// to see the tree of `oldSize` as a prefix of the one of `newSize`. Empty when the sizes are equal or
// `oldSize` is 0; nothing when a tile is missing (`tiles.failure()` says which) or the sizes are not
// 0 <= oldSize <= newSize.
std::optional<std::vector<Hash>> consistencyProof(TileReader& tiles, std::int64_t oldSize,
                                                  std::int64_t newSize);

}  // namespace zorvik::record
