/*
 * Hashes entries into a Merkle tree, cuts its levels into tiles of 256 hashes, and computes roots
 * and consistency proofs from those tiles. On the writing side an entry goes into the current
 * bundle and its leaf hash into level 0, and the root of a full tile climbs to the level above.
 * The reading side breaks a range of leaves into power-of-two subtrees and folds each from a run
 * inside one tile, kept in a small cache. Both sides share combine and nodeHash, so they agree on
 * the order of hashing.
 */
#include "record/tree.hpp"

#include <openssl/evp.h>

#include <bit>
#include <stdexcept>

namespace zorvik::record {
namespace {

// "123" for 123, "x001/234" for 1234: three digits a path element, so that no folder holds more than
// a thousand names.
std::string indexPath(std::int64_t index) {
    std::string digits = std::to_string(index);
    digits.insert(0, (3 - digits.size() % 3) % 3, '0');
    std::string path;
    for (std::size_t at = 0; at < digits.size(); at += 3) {
        if (at + 3 < digits.size()) path += 'x';
        path.append(digits, at, 3);
        if (at + 3 < digits.size()) path += '/';
    }
    return path;
}

std::string withWidth(std::string path, int width) {
    if (width < tileWidth) path += ".p/" + std::to_string(width);
    return path;
}

}  // namespace

Hash sha256(std::span<const unsigned char> bytes) {
    Hash digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 is not available");
    return digest;
}

Hash leafHash(std::string_view entry) {
    // The zero byte here and the one byte in nodeHash keep leaves and inner nodes apart: without
    // them an entry made of two hashes would hash like their parent.
    std::string input(1, '\0');
    input += entry;
    return sha256({reinterpret_cast<const unsigned char*>(input.data()), input.size()});
}

Hash nodeHash(const Hash& left, const Hash& right) {
    std::array<unsigned char, 65> input{};
    input[0] = 1;
    std::copy(left.begin(), left.end(), input.begin() + 1);
    std::copy(right.begin(), right.end(), input.begin() + 33);
    return sha256(input);
}

Hash emptyRoot() {
    return sha256({});
}

std::string tilePath(const TileId& tile) {
    return withWidth("tile/" + std::to_string(tile.level) + "/" + indexPath(tile.index), tile.width);
}

std::string bundlePath(std::int64_t index, int width) {
    return withWidth("tile/entries/" + indexPath(index), width);
}

std::string partialsPath(const std::string& fullPath) {
    return fullPath + ".p";
}

TileId tileHolding(int level, std::int64_t position, std::int64_t size) {
    // With 1000 leaves, position 800 at level 0 lies in tile 3, which starts at 768 and so holds
    // 232 hashes; at level 1 the count is 3, all in tile 0. The position must be below the count,
    // or the width does not cover it.
    const std::int64_t count = size >> (tileHeight * level);  // hashes at that level
    TileId tile{.level = level, .index = position / tileWidth};
    const std::int64_t after = count - tile.index * tileWidth;
    tile.width = static_cast<int>(std::min<std::int64_t>(after, tileWidth));
    return tile;
}

Hash combine(std::span<const Hash> hashes) {
    // The recursion ends at one hash, so the span must not be empty. Four hashes a, b, c, d give
    // the node over (a, b) and (c, d).
    if (hashes.size() == 1) return hashes[0];
    const std::size_t half = hashes.size() / 2;
    return nodeHash(combine(hashes.first(half)), combine(hashes.subspan(half)));
}

std::string tileBytes(std::span<const Hash> hashes) {
    std::string bytes;
    bytes.reserve(hashes.size() * 32);
    for (const Hash& hash : hashes) bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    return bytes;
}

std::optional<std::vector<Hash>> tileHashes(std::string_view bytes) {
    if (bytes.size() % 32 != 0) return std::nullopt;
    std::vector<Hash> hashes(bytes.size() / 32);
    for (std::size_t i = 0; i < hashes.size(); ++i)
        std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()) + 32 * i, 32, hashes[i].begin());
    return hashes;
}

void TileBuilder::append(std::string_view entry) {
    if (entry.size() > 0xffff) throw std::length_error("an entry is longer than a bundle can hold");
    bundle_ += static_cast<char>(entry.size() >> 8);
    bundle_ += static_cast<char>(entry.size() & 0xff);
    bundle_ += entry;
    if (++bundleCount_ == tileWidth) {
        // size_ does not count this entry yet: at the 256th it is 255, which gives bundle 0.
        // Counting first would name the next bundle.
        bundleDone_(size_ / tileWidth, std::move(bundle_));
        bundle_.clear();
        bundleCount_ = 0;
    }
    ++size_;
    add(0, leafHash(entry));
}

// A tile that fills is handed over, and its root becomes the next hash of the level above.
void TileBuilder::add(std::size_t level, const Hash& hash) {
    if (levels_.size() == level) levels_.emplace_back();
    Level& at = levels_[level];
    at.hashes.push_back(hash);
    if (at.hashes.size() < static_cast<std::size_t>(tileWidth)) return;
    const Hash root = combine(at.hashes);
    tileDone_({.level = static_cast<int>(level), .index = at.index}, tileBytes(at.hashes));
    at.hashes.clear();
    ++at.index;
    // This call may grow levels_ and move the Level that `at` refers to, so the tile is handed
    // over, emptied and its index advanced first, and root is a copy of its own.
    add(level + 1, root);
}

// The tree splits into complete subtrees by the bits of its size, largest (leftmost) first; each one
// is a run of hashes in the last tile of its level. The root folds them from the right.
Hash TileBuilder::root() const {
    if (size_ == 0) return emptyRoot();
    std::optional<Hash> right;
    for (int bit = 0; bit < 63; ++bit) {
        if (!(size_ >> bit & 1)) continue;
        const std::size_t level = static_cast<std::size_t>(bit / tileHeight);
        const std::size_t run = std::size_t{1} << (bit % tileHeight);
        // Leaves before this subtree, in hashes of its level, less those in the level's full tiles.
        const std::int64_t before = (size_ >> (bit + 1) << (bit + 1)) >> (tileHeight * level);
        // For 600 leaves, bit 3 stands for the last 8: 592 leaves come before them and tile 2 of
        // level 0 begins at 512, so the run starts at 80 of the 88 hashes held. Bit 9 falls in
        // level 1 as a run of 2 hashes from 0.
        const std::size_t first = static_cast<std::size_t>(before - levels_[level].index * tileWidth);
        Hash subtree = combine(std::span(levels_[level].hashes).subspan(first, run));
        right = right ? nodeHash(subtree, *right) : subtree;
    }
    return *right;
}

void TileBuilder::partials(const TileDone& tile,
                           const std::function<void(std::int64_t, int, std::string)>& bundle) const {
    for (std::size_t level = 0; level < levels_.size(); ++level)
        if (!levels_[level].hashes.empty())
            tile({.level = static_cast<int>(level),
                  .index = levels_[level].index,
                  .width = static_cast<int>(levels_[level].hashes.size())},
                 tileBytes(levels_[level].hashes));
    if (bundleCount_ > 0) bundle(size_ / tileWidth, bundleCount_, bundle_);
}

std::optional<Hash> TileReader::treeHash(std::int64_t size) {
    if (size < 0 || size > treeSize_) {
        failure_ = "a tree of " + std::to_string(size) + " is not within one of " + std::to_string(treeSize_);
        return std::nullopt;
    }
    if (size == 0) return emptyRoot();
    return subtree(0, size);
}

std::optional<Hash> TileReader::leaf(std::int64_t index) {
    return stored(0, index);
}

// RFC 6962's split: the left part is the largest power of two below the size.
std::optional<Hash> TileReader::subtree(std::int64_t begin, std::int64_t end) {
    const std::uint64_t count = static_cast<std::uint64_t>(end - begin);
    // Splitting from 0 keeps each begin a multiple of its part's size, so the shift loses nothing.
    // [0, 600) becomes [0, 512), [512, 576), [576, 592) and [592, 600), the last being position 74
    // at height 3.
    if (std::has_single_bit(count)) {
        const int height = std::countr_zero(count);
        return stored(height, begin >> height);
    }
    const std::int64_t split = begin + static_cast<std::int64_t>(std::bit_floor(count - 1));
    std::optional<Hash> left = subtree(begin, split);
    std::optional<Hash> right = left ? subtree(split, end) : std::nullopt;
    if (!right) return std::nullopt;
    return nodeHash(*left, *right);
}

// A hash at any tree level from the tile level at or below it.
std::optional<Hash> TileReader::stored(int treeLevel, std::int64_t position) {
    const int level = treeLevel / tileHeight;
    // A tile level covers eight tree levels; those between are not stored and are folded from a
    // run of up to 128 hashes. The run divides 256 and starts at a multiple of itself, so it never
    // crosses into the next tile. Height 9 is a run of 2 in tile level 1.
    const std::int64_t run = std::int64_t{1} << (treeLevel % tileHeight);
    const std::int64_t first = position * run;
    const TileId id = tileHolding(level, first, treeSize_);
    const std::vector<Hash>* hashes = tile(id);
    if (!hashes) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(first - id.index * tileWidth);
    if (offset + static_cast<std::size_t>(run) > hashes->size()) {
        failure_ = tilePath(id) + " is too short";
        return std::nullopt;
    }
    return combine(std::span(*hashes).subspan(offset, static_cast<std::size_t>(run)));
}

// The pointer leads into cache_ and holds until the next call, which may erase or move the
// entries; stored folds the hashes before it asks for another tile. A failed read is not cached.
const std::vector<Hash>* TileReader::tile(const TileId& id) {
    for (const auto& [cached, hashes] : cache_)
        if (cached == id) return &hashes;
    std::optional<std::string> bytes = read_(id);
    if (!bytes) {
        failure_ = "cannot read " + tilePath(id);
        return nullptr;
    }
    std::optional<std::vector<Hash>> hashes = tileHashes(*bytes);
    if (!hashes || hashes->size() != static_cast<std::size_t>(id.width)) {
        failure_ = tilePath(id) + " does not hold " + std::to_string(id.width) + " hashes";
        return nullptr;
    }
    if (cache_.size() >= 64) cache_.erase(cache_.begin());
    cache_.emplace_back(id, std::move(*hashes));
    return &cache_.back().second;
}

namespace {

// SUBPROOF(m, D[begin:end], whole): `whole` while D[begin:begin+m] is the old tree itself, whose root
// the witness already has.
bool subproof(TileReader& tiles, std::int64_t m, std::int64_t begin, std::int64_t end, bool whole,
              std::vector<Hash>& proof) {
    // From 3 leaves to 7 the proof is the roots of [2, 3), [3, 4), [0, 2) and [4, 7): the deepest
    // part comes first, and each return adds the half not entered. The order is part of the proof.
    if (m == end - begin) {
        if (whole) return true;
        std::optional<Hash> hash = tiles.subtree(begin, end);
        if (hash) proof.push_back(*hash);
        return hash.has_value();
    }
    // The minus one makes k smaller than the whole range even when that is a power of two: 8
    // leaves split at 4.
    const std::int64_t k =
        static_cast<std::int64_t>(std::bit_floor(static_cast<std::uint64_t>(end - begin - 1)));
    std::optional<Hash> other;
    if (m <= k) {
        if (!subproof(tiles, m, begin, begin + k, whole, proof)) return false;
        other = tiles.subtree(begin + k, end);
    } else {
        // The right part is never the old tree as a whole, so from here on its root must go in the
        // proof.
        if (!subproof(tiles, m - k, begin + k, end, false, proof)) return false;
        other = tiles.subtree(begin, begin + k);
    }
    if (other) proof.push_back(*other);
    return other.has_value();
}

}  // namespace

std::optional<std::vector<Hash>> consistencyProof(TileReader& tiles, std::int64_t oldSize,
                                                  std::int64_t newSize) {
    if (oldSize < 0 || oldSize > newSize) return std::nullopt;
    std::vector<Hash> proof;
    if (oldSize == 0 || oldSize == newSize) return proof;
    if (!subproof(tiles, oldSize, 0, newSize, true, proof)) return std::nullopt;
    return proof;
}

}  // namespace zorvik::record
