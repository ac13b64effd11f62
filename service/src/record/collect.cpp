// `record collect`: the organisers gather what the witnesses published (each a folder or address laid
// out as the record's own `checkpoints/`), keep each cosignature that verifies against a witness key
// in the record's `witnesses` file, and only for a checkpoint of their own tree: its root must be the
// tree's at that size, read from the record's tiles. A witness that vouched for another tree is
// reported, never kept.
#include <algorithm>

#include "record/commands.hpp"
#include "record/publisher.hpp"
#include "record/source.hpp"

namespace zorvik::record {
namespace {

// At most 18 digits, so `std::stoll` cannot overflow on a text that passes. Digits alone also mean
// that an index line such as `../key` never becomes part of a path, and `007` is refused so that a
// size has one spelling.
bool isSize(const std::string& text) {
    return !text.empty() && text.size() < 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (text == "0" || text[0] != '0');
}

struct Record {
    Verifier log;
    std::vector<Verifier> witnesses;
    Checkpoint head;
};

// The log key is the first line of `key`, and the head counts only if that key signed it; without
// either, this throws. A missing `witnesses` file is no error: the list stays empty and no
// cosignature is then kept. Lines there that are not cosignature keys are passed over.
Record openRecord(Source& record) {
    std::optional<std::string> key = record.read("key");
    std::optional<Verifier> log =
        key ? parseVerifier(linesOf(*key).empty() ? "" : linesOf(*key)[0]) : std::nullopt;
    if (!log) throw RecordError(record.describe() + " has no log key");
    Record opened{.log = *log, .witnesses = {}, .head = {}};
    if (std::optional<std::string> text = record.read("witnesses"))
        for (const std::string& line : linesOf(*text))
            if (std::optional<Verifier> witness = parseVerifier(line);
                witness && witness->type == KeyType::cosignature)
                opened.witnesses.push_back(*witness);
    std::optional<std::string> text = record.read("checkpoint");
    std::optional<Note> note = text ? parseNote(*text) : std::nullopt;
    std::optional<Checkpoint> head = note ? parseCheckpoint(note->body) : std::nullopt;
    if (!head || !verifyNote(opened.log, *note))
        throw RecordError(record.describe() + " has no signed checkpoint");
    opened.head = *head;
    return opened;
}

}  // namespace

int collectOnce(const std::string& recordDir, const std::vector<std::string>& sources, std::ostream& out,
                std::ostream& err);

// Each attempt is a whole new run that opens the record and reads its head again, since the head
// read before may no longer match the tiles. After `readAttempts` tries, or at once on another
// exception, the status is 2.
int collectCosignatures(const std::string& recordDir, const std::vector<std::string>& sources,
                        std::ostream& out, std::ostream& err) {
    for (int attempt = 1;; ++attempt) {
        try {
            return collectOnce(recordDir, sources, out, err);
        } catch (const TileGone& gone) {
            if (attempt < readAttempts) continue;  // the record grew while it was read
            err << "zorvik-service: " << gone.what() << "\n";
            return 2;
        } catch (const std::exception& error) {
            err << "zorvik-service: " << error.what() << "\n";
            return 2;
        }
    }
}

// Works through the sources one after another, and within each through the sizes its index lists.
// A checkpoint that is unreadable or not signed by the log is skipped; one with another root is
// reported and sets the status to 1, but the rest are still collected.
int collectOnce(const std::string& recordDir, const std::vector<std::string>& sources, std::ostream& out,
                std::ostream&) {
    int status = 0;
    {
        std::unique_ptr<Source> inner = openSource(recordDir);
        EdgeSource record(*inner);
        const Record opened = openRecord(record);
        record.pin(opened.head.size);
        // Tiles are fetched through this callback when a root is computed. It holds `record` by
        // reference, so the reader must not outlive it.
        TileReader tiles(opened.head.size, [&](const TileId& tile) -> std::optional<std::string> {
            std::optional<std::vector<Hash>> hashes = readTile(record, tile);
            if (!hashes) return std::nullopt;
            return tileBytes(*hashes);
        });
        std::size_t added = 0;
        for (const std::string& where : sources) {
            std::unique_ptr<Source> source = openSource(where);
            std::optional<std::string> index = source->read("checkpoints/index");
            // A source without an index counts as one with nothing published, not as a failure.
            for (const std::string& size : index ? linesOf(*index) : std::vector<std::string>{}) {
                if (!isSize(size) || std::stoll(size) > opened.head.size) continue;  // not yet ours to judge
                std::optional<std::string> text = source->read("checkpoints/" + size);
                std::optional<Note> note = text ? parseNote(*text) : std::nullopt;
                std::optional<Checkpoint> checkpoint = note ? parseCheckpoint(note->body) : std::nullopt;
                // The note must state the size it is filed under, or a checkpoint of 200 could
                // stand as `checkpoints/300`. The log's signature is checked before the root, so a
                // mismatch below is about a tree the log's own key signed.
                if (!checkpoint || checkpoint->size != std::stoll(size) || !verifyNote(opened.log, *note))
                    continue;
                std::optional<Hash> root = tiles.treeHash(checkpoint->size);
                // A root that cannot be computed is a fault in reading this record and says
                // nothing about the witness, so it ends the run with 2 instead of being reported
                // as another tree.
                if (!root) throw RecordError(tiles.failure());
                if (*root != checkpoint->root) {
                    out << where << ": cosigned a tree of " << size << " that is not this record's\n";
                    status = 1;
                    continue;
                }
                // The note is built anew from the log's signatures and those of the record's own
                // witnesses, so lines by other signers are left behind. The body stays as it was,
                // since the signatures cover it.
                Note kept{.body = note->body, .signatures = {}};
                for (const NoteSignature& signature : note->signatures)
                    if (signature.name == opened.log.name) kept.signatures.push_back(signature);
                // `verifyCosignature` answers for the whole note, so the inner loop finds the
                // witness's lines by name and key id.
                for (const Verifier& witness : opened.witnesses)
                    if (verifyCosignature(witness, *note))
                        for (const NoteSignature& signature : note->signatures)
                            if (signature.name == witness.name && signature.id == witness.id)
                                kept.signatures.push_back(signature);
                // The log's signature takes one place, so fewer than two means that no listed
                // witness's cosignature verified and there is nothing to add.
                if (kept.signatures.size() < 2) continue;
                addCosigned(recordDir, kept, checkpoint->size);
                // Leaves out the log's signature: one of the log and two of witnesses make 3, and
                // add 2. The sum is of what this run handed to `addCosigned`, whether or not an
                // earlier run had handed over the same.
                added += kept.signatures.size() - 1;
            }
        }
        out << recordDir << ": " << added << " cosignatures kept\n";
        return status;
    }
}

}  // namespace zorvik::record
