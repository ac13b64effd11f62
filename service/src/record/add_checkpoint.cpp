/*
 * Decides whether a witness may cosign an offered checkpoint. A request body goes through
 * `screenAddCheckpoint`, which parses it and checks it against the keys `parseLogPolicy` read,
 * then through `judgeAddCheckpoint`, which holds it against the last checkpoint cosigned and calls
 * `verifyConsistency`. `cosignedNote` is for a request that came through both with a 200. The
 * functions share no state: each works from its arguments, and bad input comes back as an empty
 * optional, false or a refusal.
 */
#include "record/add_checkpoint.hpp"

#include <charconv>

namespace zorvik::record {
namespace {

// The next line without its line end; nothing when no line end is left.
std::optional<std::string_view> nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

// Decimal, no sign, no leading zero but for 0 itself.
std::optional<std::int64_t> parseSize(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    // `from_chars` reports success even when it stops early, so `12x` is caught by comparing
    // `end`; 9223372036854775808, one past the largest value, is caught by `error`.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

WitnessAnswer refusal(int status, std::string text, bool keepEvidence = false) {
    return {
        .status = status, .body = std::move(text) + "\n", .contentType = {}, .keepEvidence = keepEvidence};
}

}  // namespace

std::optional<LogKeys> parseLogPolicy(std::string_view text, std::string& failure) {
    LogKeys logs;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a line end, all of `text` must go: `end + 1` would wrap to 0
        // there and the loop would never finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') continue;
        line.remove_prefix(start);
        if (!line.starts_with("log ") && !line.starts_with("log\t")) continue;
        line.remove_prefix(4);
        // With only blanks after `log`, the search gives npos; `min` cuts that to the line's
        // length, as removing more than the view holds is undefined.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        std::string_view key = line.substr(0, line.find_first_of(" \t"));
        std::optional<Verifier> verifier = parseVerifier(key);
        if (!verifier || verifier->type != KeyType::note) {
            failure = "line " + std::to_string(number) + ": not a log's verifier key";
            return std::nullopt;
        }
        logs[verifier->name].push_back(*verifier);
    }
    return logs;
}

std::optional<AddCheckpointRequest> parseAddCheckpoint(std::string_view body) {
    AddCheckpointRequest request;
    std::optional<std::string_view> first = nextLine(body);
    if (!first || !first->starts_with("old ")) return std::nullopt;
    std::optional<std::int64_t> oldSize = parseSize(first->substr(4));
    if (!oldSize) return std::nullopt;
    request.oldSize = *oldSize;
    for (;;) {
        std::optional<std::string_view> line = nextLine(body);
        if (!line) return std::nullopt;
        // Tested before the count, so 63 hashes and then the empty line pass, while a 64th hash is
        // refused.
        if (line->empty()) break;
        if (request.proof.size() == maxProofLines) return std::nullopt;
        std::optional<std::string> hash = unbase64(*line);
        if (!hash || hash->size() != 32) return std::nullopt;
        Hash& into = request.proof.emplace_back();
        std::copy_n(hash->begin(), 32, into.begin());
    }
    if (body.size() > maxCheckpointNoteBytes) return std::nullopt;
    std::optional<Note> note = parseNote(body);
    std::optional<Checkpoint> checkpoint = note ? parseCheckpoint(note->body) : std::nullopt;
    if (!checkpoint) return std::nullopt;
    request.note = std::move(*note);
    request.checkpoint = std::move(*checkpoint);
    return request;
}

// Rebuilds both roots from one path of hashes: `fr` climbs the old tree and `sr` the new one, from
// a subtree they share, while `fn` and `sn` hold the index of each tree's last node at the current
// level. A hash on the left belongs to both trees, one on the right only to the new. From size 6
// to 8 the proof is the hashes of leaves 4-5, 6-7 and 0-3: the second goes into `sr` alone, the
// third into both.
bool verifyConsistency(std::int64_t oldSize, const Hash& oldRoot, std::int64_t newSize, const Hash& newRoot,
                       std::span<const Hash> proof) {
    if (oldSize < 0 || oldSize > newSize) return false;
    if (oldSize == newSize) return proof.empty() && oldRoot == newRoot;
    // No root is compared here; `newRoot` is taken as it stands.
    if (oldSize == 0) return proof.empty();
    if (proof.empty()) return false;
    // A tree whose size is a power of two is itself a node of the larger one: the proof leaves it out.
    std::vector<Hash> path;
    if ((oldSize & (oldSize - 1)) == 0) path.push_back(oldRoot);
    path.insert(path.end(), proof.begin(), proof.end());
    auto fn = static_cast<std::uint64_t>(oldSize - 1);
    auto sn = static_cast<std::uint64_t>(newSize - 1);
    // Climbs to the largest complete subtree at the old tree's right edge, whose hash is
    // `path[0]`. For sizes 6 and 8, 5 and 7 become 2 and 3: node 2 one level up, leaves 4-5.
    while (fn & 1) {
        fn >>= 1;
        sn >>= 1;
    }
    Hash fr = path[0];
    Hash sr = path[0];
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Hash& c = path[i];
        if (sn == 0) return false;
        if ((fn & 1) || fn == sn) {
            fr = nodeHash(c, fr);
            sr = nodeHash(c, sr);
            // Skips the levels where the last node has no sibling and so adds no hash. From size 5
            // to 6, `fn` and `sn` are both 2 when the hash of leaves 0-3 is taken; they drop to 1
            // here and to 0 below.
            while (!(fn & 1) && fn != 0) {
                fn >>= 1;
                sn >>= 1;
            }
        } else {
            sr = nodeHash(sr, c);
        }
        fn >>= 1;
        sn >>= 1;
    }
    // `sn` above 0 means the proof ended before the new root was reached; the test in the loop
    // refuses one that goes on beyond it.
    return sn == 0 && fr == oldRoot && sr == newRoot;
}

std::variant<WitnessAnswer, AddCheckpointRequest> screenAddCheckpoint(std::string_view body,
                                                                      const LogKeys& logs) {
    std::optional<AddCheckpointRequest> request = parseAddCheckpoint(body);
    if (!request) return refusal(400, "not an add-checkpoint body");
    auto keys = logs.find(request->checkpoint.origin);
    if (keys == logs.end()) return refusal(404, "unknown log");
    bool signedByLog = false;
    for (const Verifier& key : keys->second) signedByLog = signedByLog || verifyNote(key, request->note);
    if (!signedByLog) return refusal(403, "no valid signature by the log's key");
    // Gives `judgeAddCheckpoint` its ground: once the old size equals the last one cosigned, the
    // offered size cannot be smaller than it.
    if (request->oldSize > request->checkpoint.size)
        return refusal(400, "old size is larger than the checkpoint's");
    return std::move(*request);
}

WitnessAnswer judgeAddCheckpoint(const AddCheckpointRequest& request,
                                 const std::optional<Checkpoint>& cosigned) {
    // A log never cosigned counts as one last seen empty, so its first request must say `old 0`.
    const std::int64_t lastSize = cosigned ? cosigned->size : 0;
    const Hash lastRoot = cosigned ? cosigned->root : emptyRoot();
    const Checkpoint& offered = request.checkpoint;
    // The body tells the client where to start its proof: with 300 cosigned, a request from 200
    // gets `300`.
    if (request.oldSize != lastSize)
        return {.status = 409,
                .body = std::to_string(lastSize) + "\n",
                .contentType = std::string(sizeType),
                .keepEvidence = false};
    // This and the next check come before those that can set `keepEvidence`, so a needless proof
    // or a wrong empty root is refused as a malformed request and not kept as a contradiction.
    if (request.oldSize == 0 && !request.proof.empty()) return refusal(422, "a proof from the empty tree");
    if (offered.size == 0 && offered.root != emptyRoot()) return refusal(422, "not the empty tree's root");
    if (offered.size == lastSize && offered.root != lastRoot)
        return refusal(422, "another root for the size cosigned", true);
    if (!verifyConsistency(lastSize, lastRoot, offered.size, offered.root, request.proof))
        // From a tree cosigned to a larger one, a proof that fails is all a fork looks like from here.
        return refusal(422, "the consistency proof does not verify", cosigned && offered.size > lastSize);
    return {.status = 200, .body = {}, .contentType = {}, .keepEvidence = false};
}

// The request's origin must be in `logs`, as it is after `screenAddCheckpoint` with the same map.
// The body is copied unchanged because the signatures are made over it; signature lines that no
// key of the log verifies are dropped.
Note cosignedNote(const AddCheckpointRequest& request, const LogKeys& logs, const Signer& witness,
                  std::uint64_t timestamp) {
    Note note{.body = request.note.body, .signatures = {}};
    auto keys = logs.find(request.checkpoint.origin);
    for (const NoteSignature& signature : request.note.signatures)
        for (const Verifier& key : keys->second)
            if (signature.name == key.name && signature.id == key.id &&
                key.verify(note.body, signature.bytes))
                note.signatures.push_back(signature);
    note.signatures.push_back(cosign(witness, note.body, timestamp));
    return note;
}

}  // namespace zorvik::record
