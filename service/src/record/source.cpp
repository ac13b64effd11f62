/*
 * Fetches the record's files by relative path, from a directory or over HTTP, and decodes tiles
 * into hashes and bundles into entries. openSource picks the reader, and readTile and readBundle
 * work on whichever Source they are handed. Those two keep three outcomes apart: decoded items, an
 * empty optional for bytes of the wrong shape, and TileGone when no file can supply them.
 * EdgeSource wraps another Source and answers from the copies pin took before asking it, so pin
 * has to run before the reads it is meant to cover.
 */
#include "record/source.hpp"

#include <curl/curl.h>

#include "base/files.hpp"

namespace zorvik::record {
namespace {

constexpr std::size_t fileMost = 1 << 20;  // a bundle is at most 256 entries; a checkpoint a few lines

class DirectorySource final : public Source {
  public:
    explicit DirectorySource(std::string directory) : directory_(std::move(directory)) {}
    std::optional<std::string> read(const std::string& path) override {
        return readWhole(std::filesystem::path(directory_) / path);
    }
    std::string describe() const override { return directory_; }

  private:
    std::string directory_;
};

// One GET a file: no redirect followed (the record is where it was said to be), a bound on the time
// and on the size, the server's certificate checked against the system's roots.
class WebSource final : public Source {
  public:
    explicit WebSource(std::string base)
        : base_(std::move(base)), curl_(curl_easy_init(), &curl_easy_cleanup) {
        // Paths are appended as they come, so the base must end in a slash: "log" and "checkpoint"
        // would otherwise join as "logcheckpoint".
        if (!base_.ends_with('/')) base_ += '/';
        if (!curl_) throw RecordError("libcurl cannot start");
    }
    std::optional<std::string> read(const std::string& path) override {
        CURL* curl = curl_.get();
        // Clears the options of the previous read, among them the pointer to its local body, but
        // keeps open connections for reuse. Every option must therefore be set again below.
        curl_easy_reset(curl);
        std::string body;
        const std::string url = base_ + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // The unary plus turns the lambda into a plain function pointer, which a variadic C call
        // needs; so it can capture nothing, and the body arrives through `into`.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* into) -> size_t {
                auto* text = static_cast<std::string*>(into);
                if (text->size() + size > fileMost) return 0;  // ends the transfer with an error
                text->append(data, size);
                return size;
            });
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The transfer's result comes before the status: a 404 whose transfer broke off throws
        // instead of passing for a missing file.
        if (result != CURLE_OK) throw RecordError("cannot read " + url + ": " + curl_easy_strerror(result));
        if (status == 404) return std::nullopt;
        if (status != 200)
            throw RecordError("cannot read " + url + ": HTTP status " + std::to_string(status));
        return body;
    }
    std::string describe() const override { return base_; }

  private:
    std::string base_;
    // One handle serves every read, and libcurl forbids using a handle from two threads at once,
    // so a WebSource belongs to one thread at a time.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

template <typename Item>
std::optional<std::vector<Item>> prefix(std::optional<std::vector<Item>> items, int width) {
    if (!items || items->size() < static_cast<std::size_t>(width)) return std::nullopt;
    items->resize(static_cast<std::size_t>(width));
    return items;
}

// Each entry follows its length in two bytes, high byte first: 00 03 61 62 63 gives "abc" and
// moves on by 5. Empty input gives an empty list, while a length running past the end rejects the
// whole bundle.
std::optional<std::vector<std::string>> splitBundle(std::string_view bytes) {
    std::vector<std::string> entries;
    while (!bytes.empty()) {
        if (bytes.size() < 2) return std::nullopt;
        const std::size_t size =
            static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]);
        if (bytes.size() < 2 + size) return std::nullopt;
        entries.emplace_back(bytes.substr(2, size));
        bytes.remove_prefix(2 + size);
    }
    return entries;
}

}  // namespace

std::unique_ptr<Source> openSource(const std::string& where) {
    if (where.starts_with("https://") || where.starts_with("http://"))
        return std::make_unique<WebSource>(where);
    return std::make_unique<DirectorySource>(where);
}

std::optional<std::vector<Hash>> readTile(Source& source, const TileId& tile) {
    std::optional<std::string> bytes = source.read(tilePath(tile));
    if (bytes) {
        std::optional<std::vector<Hash>> hashes = tileHashes(*bytes);
        // A file that is present but holds the wrong number of hashes is malformed; the full tile
        // is not tried in its place.
        if (!hashes || hashes->size() != static_cast<std::size_t>(tile.width)) return std::nullopt;
        return hashes;
    }
    if (tile.width == tileWidth) throw TileGone("no " + tilePath(tile));
    std::optional<std::string> full = source.read(tilePath({.level = tile.level, .index = tile.index}));
    if (!full) throw TileGone("no " + tilePath(tile));
    // The full tile must be whole before its first hashes are taken, even if a shorter one would
    // hold enough of them.
    if (full->size() != 32 * tileWidth) return std::nullopt;
    return prefix(tileHashes(*full), tile.width);
}

std::optional<std::vector<std::string>> readBundle(Source& source, std::int64_t index, int width) {
    if (std::optional<std::string> bytes = source.read(bundlePath(index, width))) {
        std::optional<std::vector<std::string>> entries = splitBundle(*bytes);
        if (!entries || entries->size() != static_cast<std::size_t>(width)) return std::nullopt;
        return entries;
    }
    if (width == tileWidth) throw TileGone("no " + bundlePath(index, width));
    std::optional<std::string> full = source.read(bundlePath(index, tileWidth));
    if (!full) throw TileGone("no " + bundlePath(index, width));
    std::optional<std::vector<std::string>> entries = splitBundle(*full);
    if (!entries || entries->size() != static_cast<std::size_t>(tileWidth)) return std::nullopt;
    return prefix(std::move(entries), width);
}

void EdgeSource::pin(std::int64_t size) {
    pinned_.clear();
    // A partial tile already replaced by the full one: the full one is pinned instead, whose first
    // items readTile and readBundle take, and which never changes.
    auto keep = [&](const std::string& path, const std::string& fullPath) {
        // The partial file is tried first: it goes only after its replacement is in place, so a
        // miss here means the full one can already be there. Asked in the other order, a
        // replacement between the two reads could miss both.
        for (const std::string& each : {path, fullPath})
            if (std::optional<std::string> bytes = inner_.read(each)) {
                pinned_.emplace_back(each, std::move(*bytes));
                return;
            }
        throw TileGone("no " + path);
    };
    if (const std::int64_t index = size / tileWidth; size % tileWidth != 0)
        keep(bundlePath(index, static_cast<int>(size % tileWidth)), bundlePath(index, tileWidth));
    // With a tileWidth of 256 and a tileHeight of 8, size 70000 pins bundle 273 at width 112, then
    // tile 273 at width 112 on level 0, tile 1 at width 17 on level 1 and tile 0 at width 1 on
    // level 2. Size 0 pins nothing.
    for (int level = 0; size >> (tileHeight * level) > 0; ++level) {
        const std::int64_t count = size >> (tileHeight * level);
        const TileId full{.level = level, .index = count / tileWidth};
        if (count % tileWidth != 0)
            keep(
                tilePath({.level = level, .index = full.index, .width = static_cast<int>(count % tileWidth)}),
                tilePath(full));
    }
}

std::optional<std::string> EdgeSource::read(const std::string& path) {
    // Pins are kept under the path that was found. Where the full file was pinned, a request for
    // the partial one goes to the inner source, and the caller's fallback to the full path then
    // meets the pin.
    for (const auto& [pinned, bytes] : pinned_)
        if (pinned == path) return bytes;
    return inner_.read(path);
}

}  // namespace zorvik::record
