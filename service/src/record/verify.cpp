// `record verify`: the whole record read once, in order, with the same builder that writes it, so
// that each tile is compared with the one the entries make and every checkpoint's root with the tree
// at its size, and each entry's arrival time against the witnesses' cosignatures (record/bounds.hpp).
// Memory: the receipts (8 bytes an entry, to find one used twice), the cosignatures and a few tiles.
#include <algorithm>
#include <map>
#include <sstream>

#include "base/files.hpp"
#include "config.hpp"
#include "log.hpp"
#include "record/bounds.hpp"
#include "record/commands.hpp"
#include "record/entry.hpp"
#include "record/publisher.hpp"
#include "record/receipt.hpp"
#include "record/source.hpp"

namespace zorvik::record {
namespace {

constexpr std::size_t reportedMost = 20;

// Thrown when the record lacks something it must hold, or contradicts its keys, its entries or the
// checkpoints given; verifyRecord prints it on `out` and returns 1. It has no base class, so the
// handler for std::exception, which returns 2, does not take it.
struct Failed {
    std::string what;
};

Verifier verifierOf(const std::string& text, KeyType type) {
    std::optional<Verifier> verifier = parseVerifier(text);
    if (!verifier || verifier->type != type) throw RecordError("not a verifier key: '" + text + "'");
    return *verifier;
}

// A signed checkpoint's note and its first three lines; the log's signature checked.
std::pair<Note, Checkpoint> signedCheckpoint(const std::string& text, const Verifier& log,
                                             const std::string& name) {
    // Callers act on a size or a root only after all three checks: the text parses, the origin is
    // the name in the key, and the log's signature verifies.
    std::optional<Note> note = parseNote(text);
    std::optional<Checkpoint> checkpoint = note ? parseCheckpoint(note->body) : std::nullopt;
    if (!checkpoint) throw Failed{name + " is not a checkpoint"};
    if (checkpoint->origin != log.name) throw Failed{name + " is of another log: " + checkpoint->origin};
    if (!verifyNote(log, *note)) throw Failed{name + " is not signed by " + log.name};
    return {*note, *checkpoint};
}

// One pass over one source. run loads the keys, then the checkpoints, which need log_, then reads
// the entries against wanted_; the counters and maps are not reset, so a new attempt needs a new
// Check. It holds references, and the source, options and stream must outlive it.
class Check {
  public:
    Check(EdgeSource& source, const VerifyOptions& options, std::ostream& out)
        : source_(source), options_(options), out_(out) {}
    // Whether every receipt given is in the record.
    bool run();

  private:
    void loadKeys();
    void loadCheckpoints();
    void readEntries();
    void compareTile(const std::string& path, const TileId& tile, const std::string& bytes);
    bool judgeReceipts();
    void reportOutOfBounds(const OutOfBounds& wrong, const Entry& entry);

    EdgeSource& source_;
    const VerifyOptions& options_;
    std::ostream& out_;
    std::optional<Verifier> log_;
    std::vector<Verifier> witnesses_;
    Checkpoint head_;
    std::map<std::int64_t, std::pair<Hash, std::string>> wanted_;  // size: the root it must have, and whose
    std::size_t cosignatures_ = 0, checkpoints_ = 0;
    std::vector<Cosignature> cosigned_;  // every known witness's, verified
    std::size_t outOfBounds_ = 0;
    std::string outOfBoundsLines_;                // the first reportedMost, said after the record's summary
    std::map<std::string, bool> receiptEntries_;  // each valid receipt's entry line: whether it is in
};

void Check::loadKeys() {
    std::string logKey = options_.logKey;
    if (logKey.empty()) {
        std::optional<std::string> text = source_.read("key");
        if (!text || linesOf(*text).size() != 1) throw Failed{"the record has no key file; give --log-key"};
        logKey = linesOf(*text)[0];
        out_ << "the log's key from the record itself (give --log-key to check it against one got "
                "elsewhere)\n";
    }
    log_ = verifierOf(logKey, KeyType::note);
    // Without keys from the options or the record, witnesses_ stays empty, no cosignature is
    // checked and run's summary counts none.
    std::vector<std::string> witnessKeys = options_.witnessKeys;
    if (witnessKeys.empty())
        if (std::optional<std::string> text = source_.read("witnesses")) witnessKeys = linesOf(*text);
    for (const std::string& key : witnessKeys) witnesses_.push_back(verifierOf(key, KeyType::cosignature));
}

void Check::loadCheckpoints() {
    std::optional<std::string> text = source_.read("checkpoint");
    if (!text) throw Failed{"the record has no checkpoint"};
    head_ = signedCheckpoint(*text, *log_, "checkpoint").second;
    source_.pin(head_.size);
    // Entered first, so that a kept checkpoint of the same size but another root is caught below
    // as a fork.
    wanted_[head_.size] = {head_.root, "checkpoint"};
    std::vector<std::string> sizes;
    // A record with no index passes as one with no earlier checkpoints; a size that is listed must
    // be there.
    if (std::optional<std::string> index = source_.read("checkpoints/index")) sizes = linesOf(*index);
    for (const std::string& size : sizes) {
        const std::string name = "checkpoints/" + size;
        std::optional<std::string> kept = source_.read(name);
        if (!kept) throw Failed{name + " is listed but missing"};
        auto [note, checkpoint] = signedCheckpoint(*kept, *log_, name);
        // Compared as text, so the name must be the plain decimal form: "0600" does not match a
        // checkpoint of 600.
        if (std::to_string(checkpoint.size) != size)
            throw Failed{name + " holds a checkpoint of another size"};
        // A witness may have cosigned a newer tree since the checkpoint was read: read again; a record
        // that stays smaller than what was cosigned was cut back.
        if (checkpoint.size > head_.size) throw TileGone(name + " is larger than the record's checkpoint");
        // A line by a witness we know must verify; one by a key we were not given is not ours to judge.
        for (const Verifier& witness : witnesses_) {
            const bool signs = std::any_of(note.signatures.begin(), note.signatures.end(),
                                           [&](const NoteSignature& s) { return s.name == witness.name; });
            if (!signs) continue;
            std::optional<std::uint64_t> time = verifyCosignature(witness, note);
            if (!time)
                throw Failed{name + " holds a cosignature by " + witness.name + " that does not verify"};
            cosigned_.push_back({checkpoint.size, static_cast<std::int64_t>(*time), name, witness.name});
            ++cosignatures_;
        }
        // The first checkpoint of a size stays in wanted_; a later one must agree with its root.
        // One size may thus count more than once in checkpoints_.
        auto [at, added] = wanted_.try_emplace(checkpoint.size, checkpoint.root, name);
        if (!added && at->second.first != checkpoint.root)
            throw Failed{name + " and " + at->second.second + " fork"};
        ++checkpoints_;
    }
    for (const std::string& path : options_.oldCheckpoints) {
        std::optional<std::string> old = readWhole(path);
        if (!old) throw RecordError("cannot read " + path);
        Checkpoint checkpoint = signedCheckpoint(*old, *log_, path).second;
        // Final, unlike the larger size in the record's own list above, which throws TileGone and
        // has verifyRecord read again.
        if (checkpoint.size > head_.size) throw Failed{path + " is larger than the record: it was cut back"};
        auto [at, added] = wanted_.try_emplace(checkpoint.size, checkpoint.root, path);
        if (!added && at->second.first != checkpoint.root)
            throw Failed{path + " is not a prefix of the record (" + at->second.second +
                         " has another root)"};
        ++checkpoints_;
    }
}

void Check::compareTile(const std::string& path, const TileId& tile, const std::string& bytes) {
    // The stored tile is turned back to bytes and compared whole, so a tile that readTile cannot
    // give fails like one with a wrong hash.
    std::optional<std::vector<Hash>> stored = readTile(source_, tile);
    if (!stored || tileBytes(*stored) != bytes) throw Failed{path + " does not match the entries"};
}

void Check::readEntries() {
    std::vector<std::int64_t> receipts;
    // head_.size is a claim until the entries are read, so the first allocation stops at 1 << 24
    // numbers, 128 MiB; past that the vector grows as it fills.
    receipts.reserve(static_cast<std::size_t>(std::min<std::int64_t>(head_.size, 1 << 24)));
    // Each full tile is compared as soon as the builder hands it over, then dropped. The bundles
    // are ignored, since the entries being appended come from them.
    TileBuilder builder(
        [this](const TileId& tile, std::string bytes) { compareTile(tilePath(tile), tile, bytes); },
        [](std::int64_t, std::string) {});
    ArrivalBounds bounds(cosigned_);
    for (std::int64_t index = 0; index * tileWidth < head_.size; ++index) {
        const int width = static_cast<int>(std::min<std::int64_t>(tileWidth, head_.size - index * tileWidth));
        std::optional<std::vector<std::string>> entries = readBundle(source_, index, width);
        if (!entries) throw Failed{bundlePath(index, width) + " is missing or malformed"};
        for (const std::string& text : *entries) {
            std::optional<Entry> entry = parseEntry(text);
            if (!entry) throw Failed{"entry " + std::to_string(builder.size()) + " is not a record entry"};
            receipts.push_back(entry->receipt);
            // builder.size() is this entry's index, counted from 0, until the append below; after
            // it, the same call gives the size of the tree that ends with this entry, which is
            // what wanted_ is keyed by.
            if (std::optional<OutOfBounds> wrong = bounds.judge(builder.size(), entry->receivedUs))
                reportOutOfBounds(*wrong, *entry);
            // The whole text of the entry must match, not just its receipt number.
            if (auto wanted = receiptEntries_.find(text); wanted != receiptEntries_.end())
                wanted->second = true;
            builder.append(text);
            // A root is computed at the sizes some checkpoint names, rather than after each entry.
            if (auto at = wanted_.find(builder.size());
                at != wanted_.end() && builder.root() != at->second.first)
                throw Failed{at->second.second + " does not match the entries"};
        }
    }
    // The callback above sees full tiles; the unfinished ones at the right edge are compared here.
    // For 600 entries that is 88 hashes at level 0 and 2 at level 1.
    builder.partials(
        [this](const TileId& tile, std::string bytes) { compareTile(tilePath(tile), tile, bytes); },
        [](std::int64_t, int, std::string) {});
    if (builder.root() != head_.root) throw Failed{"checkpoint does not match the entries"};
    // The lookup in the loop follows an append and so starts at size 1; a checkpoint of size 0 is
    // checked here.
    if (auto at = wanted_.find(0); at != wanted_.end() && at->second.first != emptyRoot())
        throw Failed{at->second.second + " has the wrong root for an empty tree"};
    // Sorting puts equal numbers side by side, so one pass finds a repeat: 7, 9, 7 becomes 7, 7,
    // 9.
    std::sort(receipts.begin(), receipts.end());
    if (auto twice = std::adjacent_find(receipts.begin(), receipts.end()); twice != receipts.end())
        throw Failed{"receipt " + std::to_string(*twice) + " is in the record twice"};
}

bool Check::run() {
    loadKeys();
    loadCheckpoints();
    // Must come before readEntries, which marks these as found. Receipts that do not parse or
    // verify are left out here and named in judgeReceipts.
    for (const std::string& pasted : options_.receipts) {
        std::optional<Receipt> receipt = parseReceiptToken(receiptTokenIn(pasted));
        if (receipt && verifyReceipt(*log_, *receipt))
            receiptEntries_.emplace(entryText(receipt->entry), false);
    }
    readEntries();
    // Reached when nothing threw. Entries outside the bounds do not throw: they are listed after
    // this line and make the result false.
    out_ << source_.describe() << ": " << head_.origin << ", " << head_.size << " entries, root "
         << base64({reinterpret_cast<const char*>(head_.root.data()), head_.root.size()}) << "; "
         << checkpoints_ << " other checkpoints, " << cosignatures_ << " cosignatures: all verified\n";
    out_ << outOfBoundsLines_;
    if (outOfBounds_ > reportedMost)
        out_ << "... and " << outOfBounds_ - reportedMost
             << " more entries outside their witnesses' bounds\n";
    if (outOfBounds_ > 0)
        out_ << outOfBounds_ << " entries claim an arrival time the witnesses' cosignatures rule out\n";
    else if (cosignatures_ > 0)
        out_ << "every entry's arrival time is within the bounds of the " << cosignatures_
             << " cosignatures (a witness's clock taken to be at most " << witnessClockSkewSeconds
             << " s off, entries in within " << maxMergeDelaySeconds << " s)\n";
    const bool allIn = judgeReceipts();
    return allIn && outOfBounds_ == 0;
}

// One line an entry, both times and whose cosignature; past reportedMost only counted, since a record
// wrong throughout would otherwise print one line for each of its entries.
void Check::reportOutOfBounds(const OutOfBounds& wrong, const Entry& entry) {
    // Counting comes first: the 20th entry still gets a line, the 21st does not.
    if (++outOfBounds_ > reportedMost) return;
    std::ostringstream out;
    out << "entry " << wrong.index << " (nr " << entry.receipt << ") arrived at "
        << formatUtc(entry.receivedUs)
        << (wrong.late ? ", after " : ", more than " + std::to_string(maxMergeDelaySeconds) + " s before ")
        << wrong.by.witness << " cosigned " << wrong.by.checkpoint << " at "
        << formatUtc(wrong.by.time * 1000000, false) << ", "
        << (wrong.late ? "the first cosignature of a checkpoint holding it"
                       : "the last cosignature of a checkpoint lacking it")
        << " (a witness's clock taken to be at most " << witnessClockSkewSeconds << " s off)\n";
    outOfBoundsLines_ += out.str();
}

// The clock is the reader's: a record that stopped growing leaves a receipt out as surely as one
// that skipped it.
bool Check::judgeReceipts() {
    bool allIn = true;
    // One moment for all receipts, so that two with the same arrival time are held to the same
    // deadline.
    const std::int64_t now = nowUs();
    for (std::size_t i = 0; i < options_.receipts.size(); ++i) {
        const std::string token = receiptTokenIn(options_.receipts[i]);
        std::optional<Receipt> receipt = parseReceiptToken(token);
        const std::string name = "receipt " + std::to_string(i + 1);
        if (!receipt) {
            out_ << name << ": not valid: not a receipt's token (" << token.size() << " letters)\n";
            allIn = false;
            continue;
        }
        const std::string what = name + " (nr " + std::to_string(receipt->entry.receipt) + ", " +
                                 formatUtc(receipt->entry.receivedUs) + ", " + receipt->entry.digest + ")";
        // This test must come before receiptEntries_.at: run entered just the receipts that
        // verify, and `at` throws for a key that is not there.
        if (!verifyReceipt(*log_, *receipt)) {
            out_ << what << ": not valid: not signed by " << log_->name << "\n";
            allIn = false;
        } else if (receiptEntries_.at(entryText(receipt->entry))) {
            out_ << what << ": valid, and its entry is in the record\n";
        } else if (const std::int64_t due = receipt->entry.receivedUs + maxMergeDelaySeconds * 1000000;
                   now > due) {
            out_ << what << ": valid, but its entry is not in the record "
                 << (now - receipt->entry.receivedUs) / 1000000
                 << " s after its arrival, past the record's maximum merge delay of " << maxMergeDelaySeconds
                 << " s: the organisers signed this and did not record it\n";
            allIn = false;
        } else {
            out_ << what << ": valid, not in the record yet; it must be by " << formatUtc(due)
                 << " (the maximum merge delay, " << maxMergeDelaySeconds << " s): check again then\n";
            // Not overdue, yet still false: the answer is whether every receipt is in, so
            // verifyRecord returns 1 for a receipt that is merely early.
            allIn = false;
        }
    }
    return allIn;
}

}  // namespace

// Returns 0 when all holds, 1 when the record or a receipt fails, and 2 when another exception
// stops the check.
int verifyRecord(const VerifyOptions& options, std::ostream& out, std::ostream& err) {
    try {
        std::unique_ptr<Source> source = openSource(options.where);
        // The source is opened once, but each attempt has its own EdgeSource, Check and text.
        // Failed thrown from the inner handler on the last attempt leaves this loop and is caught
        // by the outer try.
        for (int attempt = 1;; ++attempt) {
            try {
                EdgeSource edge(*source);
                // Copied to `out` after run returns, so an attempt cut short by TileGone or Failed
                // leaves no part of a report.
                std::ostringstream said;
                const bool allIn = Check(edge, options, said).run();
                out << said.str();
                return allIn ? 0 : 1;
            } catch (const TileGone& gone) {
                // A live record grew while it was read; a copy that lacks a tile does not verify.
                if (attempt == readAttempts) throw Failed{gone.what()};
            }
        }
    } catch (const Failed& failed) {
        out << "the record does not verify: " << failed.what << "\n";
        return 1;
    } catch (const std::exception& error) {
        err << "zorvik-service: " << error.what() << "\n";
        return 2;
    }
}

}  // namespace zorvik::record
