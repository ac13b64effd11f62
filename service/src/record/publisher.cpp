#include "record/publisher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "config.hpp"

namespace zorvik::record {

std::vector<std::pair<std::string_view, std::string_view>> embeddedFiles();

namespace {

std::string failure(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// The record is public: its folders and files are readable by all (nginx serves them), whatever the
// service's umask, which stays strict for everything else it makes.
void makeFolders(const std::filesystem::path& folder) {
    if (folder.empty() || std::filesystem::is_directory(folder)) return;
    makeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw RecordError(failure("cannot make", folder));
    ::chmod(folder.c_str(), 0755);
}

void writeWhole(const std::filesystem::path& path, std::string_view bytes, bool secret) {
    makeFolders(path.parent_path());
    const std::filesystem::path temporary = path.string() + ".new";
    const int file =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (file < 0) throw RecordError(failure("cannot write", temporary));
    ::fchmod(file, secret ? 0600 : 0644);
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t written = ::write(file, left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            std::string message = failure("cannot write", temporary);
            ::close(file);
            ::unlink(temporary.c_str());
            throw RecordError(message);
        }
        left.remove_prefix(static_cast<std::size_t>(written));
    }
    // A key is a promise the record's readers rely on: it reaches the disk before its name does.
    if ((secret && ::fsync(file) != 0) || ::close(file) != 0) {
        std::string message = failure("cannot write", temporary);
        ::unlink(temporary.c_str());
        throw RecordError(message);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string message = failure("cannot rename into", path);
        ::unlink(temporary.c_str());
        throw RecordError(message);
    }
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (std::string_view line = text.substr(0, end); !line.empty()) found.emplace_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return found;
}

Publisher::Publisher(std::filesystem::path directory, const Signer& signer)
    : directory_(std::move(directory)),
      signer_(signer),
      builder_([this](const TileId& tile,
                      std::string bytes) { writeTile(tilePath(tile), std::move(bytes), true); },
               [this](std::int64_t index, std::string bytes) {
                   writeTile(bundlePath(index, tileWidth), std::move(bytes), true);
               }) {}

void Publisher::add(const Entry& entry) {
    builder_.append(entryText(entry));
}

// Between two rounds a tile has one version: the full one, or else the widest partial one. A narrower
// one left by an earlier round, or by a service killed between two writes, goes after the next
// checkpoint: until then the checkpoint in place may still name it, and a reader who has just read
// that checkpoint is reading it.
void Publisher::writeTile(const std::string& path, std::string bytes, bool full) {
    const std::filesystem::path target = directory_ / path;
    writeWhole(target, bytes);
    Superseded each{.folder = full ? directory_ / partialsPath(path) : target.parent_path(),
                    .kept = full ? std::filesystem::path() : target};
    // The latest version of a tile is the one to keep, also after a round that failed before its
    // checkpoint.
    std::erase_if(superseded_, [&](const Superseded& earlier) { return earlier.folder == each.folder; });
    superseded_.push_back(std::move(each));
}

void Publisher::removeSuperseded() {
    std::error_code error;
    for (const Superseded& each : superseded_) {
        for (const auto& item : std::filesystem::directory_iterator(each.folder, error))
            if (item.path() != each.kept) std::filesystem::remove(item.path(), error);
        if (each.kept.empty()) std::filesystem::remove(each.folder, error);
    }
    superseded_.clear();
}

std::string Publisher::publish() {
    builder_.partials(
        [this](const TileId& tile, std::string bytes) { writeTile(tilePath(tile), std::move(bytes), false); },
        [this](std::int64_t index, int width, std::string bytes) {
            writeTile(bundlePath(index, width), std::move(bytes), false);
        });
    const Checkpoint checkpoint{
        .origin = signer_.verifier().name, .size = builder_.size(), .root = builder_.root()};
    Note note{.body = checkpointBody(checkpoint), .signatures = {}};
    note.signatures.push_back(signNote(signer_, note.body));
    std::string text = noteText(note);
    {
        std::lock_guard lock(checkpointMutex_);
        Note shown = note;
        std::optional<Note> before = current_.body == note.body ? std::optional(current_) : std::nullopt;
        if (!before)
            if (std::optional<std::string> kept =
                    readWhole(directory_ / "checkpoints" / std::to_string(checkpoint.size)))
                before = parseNote(*kept);
        if (before && before->body == note.body)
            for (const NoteSignature& signature : before->signatures)
                if (signature.name != signer_.verifier().name) shown.signatures.push_back(signature);
        writeWhole(directory_ / "checkpoint", noteText(shown));
        current_ = std::move(shown);
    }
    removeSuperseded();
    return text;
}

void Publisher::addCosignature(const std::string& body, const NoteSignature& cosignature, std::int64_t size) {
    std::lock_guard lock(checkpointMutex_);
    Note cosigned{.body = body, .signatures = {signNote(signer_, body), cosignature}};
    addCosigned(directory_.string(), cosigned, size);
    if (current_.body != body) return;  // a newer checkpoint is in place: it has its own
    std::erase_if(current_.signatures, [&](const NoteSignature& s) { return s.name == cosignature.name; });
    current_.signatures.push_back(cosignature);
    writeWhole(directory_ / "checkpoint", noteText(current_));
}

void addCosigned(const std::string& directory, const Note& cosigned, std::int64_t size) {
    const std::filesystem::path folder = std::filesystem::path(directory) / "checkpoints";
    makeFolders(folder);
    // Closed (and so unlocked) however this ends.
    std::unique_ptr<int, void (*)(int*)> lock(
        new int(::open((folder / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), [](int* handle) {
            if (*handle >= 0) ::close(*handle);
            delete handle;
        });
    if (*lock < 0 || ::flock(*lock, LOCK_EX) != 0) throw RecordError("cannot lock " + folder.string());
    Note merged = cosigned;
    if (std::optional<std::string> text = readWhole(folder / std::to_string(size)))
        if (std::optional<Note> kept = parseNote(*text); kept && kept->body == cosigned.body)
            for (const NoteSignature& signature : kept->signatures)
                if (std::none_of(merged.signatures.begin(), merged.signatures.end(),
                                 [&](const NoteSignature& s) { return s.name == signature.name; }))
                    merged.signatures.push_back(signature);
    writeWhole(folder / std::to_string(size), noteText(merged));
    std::set<std::int64_t> sizes{size};
    if (std::optional<std::string> index = readWhole(folder / "index"))
        for (const std::string& line : linesOf(*index))
            if (line.find_first_not_of("0123456789") == std::string::npos && line.size() < 19)
                sizes.insert(std::stoll(line));
    std::string lines;
    for (std::int64_t each : sizes) lines += std::to_string(each) + "\n";
    writeWhole(folder / "index", lines);
}

void writeRecordInfo(const std::filesystem::path& directory, const Verifier& log,
                     const std::vector<std::string>& witnesses, std::optional<std::int64_t> stageEndUs) {
    writeWhole(directory / "key", log.text() + "\n");
    std::string lines;
    for (const std::string& witness : witnesses) lines += witness + "\n";
    writeWhole(directory / "witnesses", lines);
    // The page says "before or after the end": the end without its grace, to the second.
    if (stageEndUs) {
        std::string end = formatUtc(*stageEndUs / 1000000 * 1000000);
        writeWhole(directory / "stage-end", end.substr(0, 19) + "Z\n");
    }
    for (const auto& [name, bytes] : embeddedFiles()) writeWhole(directory / std::string(name), bytes);
}

}  // namespace zorvik::record
