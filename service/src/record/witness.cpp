// `witness`: an independent party's check of the log, and its cosignature. The witness remembers
// the last checkpoint it cosigned (its state file) and cosigns a new one only when that one's tree
// holds the old one as its prefix: both roots are computed from the new tree's tiles, which is what a
// consistency proof shows. The state is written, and synced, before the cosignature is shown, so that
// no crash can make it forget a tree it vouched for.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "base/files.hpp"
#include "record/commands.hpp"
#include "record/durable.hpp"
#include "record/publisher.hpp"
#include "record/recorder.hpp"
#include "record/source.hpp"

namespace zorvik::record {
namespace {

// Thrown when a checkpoint signed by the log conflicts with the one cosigned before; witness then
// keeps both texts and returns 1. Having no base class, it passes by the handler for
// std::exception.
struct Inconsistent {
    std::string what;
};

void keepEvidence(const WitnessOptions& options, const std::string& cosigned, const std::string& offered) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::filesystem::path folder =
        options.state + ".evidence/" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    writeDurably(folder / "cosigned", cosigned);
    writeDurably(folder / "offered", offered);
}

// The offered tree's root at the old size and at its own, both from its tiles.
void checkConsistent(Source& source, const Checkpoint& old, const Checkpoint& offered) {
    TileReader tiles(offered.size, [&](const TileId& tile) -> std::optional<std::string> {
        std::optional<std::vector<Hash>> hashes = readTile(source, tile);
        if (!hashes) return std::nullopt;
        return tileBytes(*hashes);
    });
    // The order matters: once the tiles give the offered, signed root, a wrong root at the old
    // size can be laid to the tree itself. Before that it could just as well be a bad tile, which
    // is a RecordError and no evidence.
    std::optional<Hash> root = tiles.treeHash(offered.size);
    if (!root) throw RecordError(tiles.failure());
    if (*root != offered.root) throw RecordError("the record's tiles do not match its checkpoint");
    // An offered tree of the same size gives the same root twice, so another root signed for that
    // size also ends in Inconsistent. Old size 0 gives emptyRoot without a read.
    std::optional<Hash> before = tiles.treeHash(old.size);
    if (!before) throw RecordError(tiles.failure());
    if (*before != old.root)
        throw Inconsistent{"the tree of " + std::to_string(offered.size) + " does not hold the tree of " +
                           std::to_string(old.size) + " cosigned before"};
}

}  // namespace

// Returns 0 after cosigning, 1 when the log's trees conflict, and 2 on other errors.
int witness(const WitnessOptions& options, std::ostream& out, std::ostream& err) {
    std::string cosignedText, offeredText;
    try {
        std::optional<Verifier> log = parseVerifier(options.logKey);
        if (!log || log->type != KeyType::note) throw RecordError("--log-key: not a log's verifier key");
        if (options.state.empty()) throw RecordError("--state: the witness's state file is not set");
        Signer signer = loadSigner(options.witnessKey, KeyType::cosignature);
        std::unique_ptr<Source> inner = openSource(options.where);
        // With no state file the old tree is the empty one, a prefix of every tree, so a first run
        // cosigns without a past to compare.
        Checkpoint old{.origin = log->name, .size = 0, .root = emptyRoot()};
        if (std::optional<std::string> state = readWhole(options.state)) {
            cosignedText = *state;
            std::optional<Note> kept = parseNote(*state);
            std::optional<Checkpoint> checkpoint = kept ? parseCheckpoint(kept->body) : std::nullopt;
            if (!checkpoint || checkpoint->origin != log->name)
                throw RecordError("the state file " + options.state + " holds no checkpoint of this log");
            old = *checkpoint;
        }
        std::optional<Note> note;
        std::optional<Checkpoint> offered;
        // Each attempt reads the checkpoint afresh, so a record that grew is judged by its new
        // tree, while `old` stays the same.
        for (int attempt = 1;; ++attempt) {
            EdgeSource source(*inner);
            std::optional<std::string> text = source.read("checkpoint");
            if (!text) throw RecordError(source.describe() + " has no checkpoint");
            offeredText = *text;
            note = parseNote(offeredText);
            offered = note ? parseCheckpoint(note->body) : std::nullopt;
            // Checked before the sizes: a smaller tree counts as evidence against the log when the
            // log has signed it.
            if (!offered || offered->origin != log->name || !verifyNote(*log, *note))
                throw RecordError("the record's checkpoint is not signed by " + log->name);
            if (offered->size < old.size)
                throw Inconsistent{"the record offers a tree of " + std::to_string(offered->size) +
                                   " after one of " + std::to_string(old.size)};
            try {
                source.pin(offered->size);
                checkConsistent(source, old, *offered);
                break;
            } catch (const TileGone&) {
                if (attempt == readAttempts) throw;  // not a record that grew meanwhile: one that lacks it
            }
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto timestamp =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
        Note cosigned{.body = note->body, .signatures = {}};
        // Cosignatures of other witnesses in the note are left behind; the state and the output
        // hold the log's own lines and this witness's.
        for (const NoteSignature& signature : note->signatures)
            if (signature.name == log->name) cosigned.signatures.push_back(signature);
        cosigned.signatures.push_back(cosign(signer, note->body, timestamp));
        writeDurably(options.state, noteText(cosigned));
        // If this throws, the state already holds the new checkpoint; a next run that finds the
        // same size and root can cosign it again.
        if (!options.out.empty()) addCosigned(options.out, cosigned, offered->size);
        out << noteText(cosigned) << std::flush;
        return 0;
    } catch (const Inconsistent& inconsistent) {
        err << "zorvik-service witness: not cosigned: " << inconsistent.what << "; both checkpoints kept in "
            << options.state << ".evidence/\n";
        // An exception thrown inside a handler is not caught by the ones beside it; this inner try
        // keeps the status at 1 when the evidence cannot be written.
        try {
            keepEvidence(options, cosignedText, offeredText);
        } catch (const std::exception& error) {
            err << "zorvik-service witness: cannot keep the evidence: " << error.what() << "\n";
        }
        return 1;
    } catch (const std::exception& error) {
        err << "zorvik-service witness: " << error.what() << "\n";
        return 2;
    }
}

int makeKey(const std::string& name, KeyType type, const std::string& path, const std::string& recordDir,
            std::ostream& out, std::ostream& err) {
    try {
        if (path.empty())
            throw RecordError(type == KeyType::note ? "--record-key FILE: where to write the key"
                                                    : "--witness-key FILE: where to write the key");
        Signer signer = Signer::generate(name, type);
        // O_EXCL: a key already made may already sign a published record; it is never replaced.
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0) throw RecordError("cannot make " + path + ": " + std::strerror(errno));
        std::string text = signer.text() + "\n";
        // A short write counts as failure, and the bytes must be synced before the key's verifier
        // is given out.
        const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             ::fsync(file) == 0;
        std::fill(text.begin(), text.end(), '\0');
        // close runs first so that the descriptor is released on both paths, and its own failure
        // counts. A partial file left behind would make the next run fail on O_EXCL.
        if (::close(file) != 0 || !written) {
            ::unlink(path.c_str());
            throw RecordError("cannot write " + path);
        }
        // The public half, in the one-line file that loadKeys reads when no log key is given;
        // written after the signing key has been synced.
        if (!recordDir.empty())
            writeWhole(std::filesystem::path(recordDir) / "key", signer.verifier().text() + "\n");
        out << signer.verifier().text() << "\n";
        return 0;
    } catch (const std::exception& error) {
        err << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
}

}  // namespace zorvik::record
