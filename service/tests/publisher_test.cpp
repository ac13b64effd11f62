// The record's files as a reader of the live folder finds them while the publisher goes on: every tile
// the checkpoint names is there (or the full tile that replaced it), or else a newer checkpoint is.
// The files are real ones, in a folder of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "record/entry.hpp"
#include "record/note.hpp"
#include "record/publisher.hpp"
#include "record/source.hpp"
#include "record/tree.hpp"

namespace {

using namespace zorvik::record;

class Folder {
  public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-publisher-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

Entry entryFor(std::int64_t i) {
    return {.receipt = 1000 + i, .receivedUs = 1795219199000000 + i, .digest = std::string(64, 'a' + i % 6)};
}

Checkpoint checkpointIn(Source& source) {
    std::optional<std::string> text = source.read("checkpoint");
    std::optional<Note> note = text ? parseNote(*text) : std::nullopt;
    std::optional<Checkpoint> checkpoint = note ? parseCheckpoint(note->body) : std::nullopt;
    if (!checkpoint) throw std::runtime_error("no checkpoint");
    return *checkpoint;
}

// The root of the tree of `size` from the tiles as the reader finds them.
std::optional<Hash> rootFromTiles(Source& source, std::int64_t size) {
    TileReader tiles(size, [&](const TileId& tile) -> std::optional<std::string> {
        std::optional<std::vector<Hash>> hashes = readTile(source, tile);
        if (!hashes) return std::nullopt;
        return tileBytes(*hashes);
    });
    return tiles.treeHash(size);
}

// A reader that read the checkpoint of a small tree before its first tile filled, and its edge only
// afterwards: the partial tile and bundle it names are gone, and the full ones hold them.
TEST(LiveRecord, EdgeReplacedByFullTilesIsReadFromThem) {
    Folder folder;
    Signer signer = Signer::generate("log.example", KeyType::note);
    Publisher publisher(folder.path(), signer);
    for (std::int64_t i = 0; i < 200; ++i) publisher.add(entryFor(i));
    publisher.publish();
    const Hash rootAt200 = publisher.root();
    for (std::int64_t i = 200; i < 300; ++i) publisher.add(entryFor(i));
    publisher.publish();
    ASSERT_FALSE(std::filesystem::exists(folder.path() / bundlePath(0, 200)));
    ASSERT_FALSE(std::filesystem::exists(folder.path() / tilePath({.level = 0, .index = 0, .width = 200})));

    std::unique_ptr<Source> inner = openSource(folder.path().string());
    EdgeSource edge(*inner);
    ASSERT_NO_THROW(edge.pin(200));
    EXPECT_EQ(rootFromTiles(edge, 200), rootAt200);
    std::optional<std::vector<std::string>> entries = readBundle(edge, 0, 200);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->back(), entryText(entryFor(199)));
}

// The publisher adds and publishes as fast as it can while a reader reads the checkpoint and its edge
// over and over. A tile missing from the checkpoint just read is allowed only if the checkpoint has
// been replaced by then; what was read must give the checkpoint's root.
TEST(LiveRecord, ReaderFindsTheCheckpointsEdgeOrANewerCheckpoint) {
    Folder folder;
    Signer signer = Signer::generate("log.example", KeyType::note);
    Publisher publisher(folder.path(), signer);
    publisher.add(entryFor(0));
    publisher.publish();
    std::atomic<bool> done = false;
    std::thread writer([&] {
        // Every size from 2 to 1500: the edge of every level moves, and two tiles fill.
        for (std::int64_t i = 1; i < 1500; ++i) {
            publisher.add(entryFor(i));
            publisher.publish();
        }
        done = true;
    });
    std::unique_ptr<Source> inner = openSource(folder.path().string());
    int reads = 0, outgrown = 0;
    std::vector<std::string> problems;
    while (!done && problems.size() < 3) {
        EdgeSource edge(*inner);
        const Checkpoint read = checkpointIn(edge);
        ++reads;
        try {
            edge.pin(read.size);
        } catch (const TileGone& gone) {
            const Checkpoint now = checkpointIn(*inner);
            if (now.size <= read.size)
                problems.push_back(std::string(gone.what()) + " while the checkpoint of " +
                                   std::to_string(read.size) + " is still in place");
            ++outgrown;
            continue;
        }
        if (rootFromTiles(edge, read.size) != read.root)
            problems.push_back("the edge read after the checkpoint of " + std::to_string(read.size) +
                               " does not give its root");
    }
    writer.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(reads, 10);
    std::cout << reads << " reads of the live folder, " << outgrown << " outgrown by a newer checkpoint\n";
}

}  // namespace
