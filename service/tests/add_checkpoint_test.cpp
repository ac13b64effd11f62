// The witness's add-checkpoint rules on made-up bytes: the consistency proof against RFC 6962's
// SUBPROOF written out plainly, for every pair of sizes up to a few levels; the body's exact form; and
// the answer for each relation between the offered checkpoint and the one cosigned before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/add_checkpoint.hpp"

namespace {

using namespace zorvik::record;

// The index goes into the entry, so each leaf has its own text. Equal leaves would let a proof
// taken from the wrong position still match.
Hash leafOf(int i) {
    return leafHash("entry " + std::to_string(i) + "\n");
}

// Root over the half-open range [begin, end), built by plain recursion. The caller keeps end
// within the vector, since nothing here checks it.
Hash rootOf(const std::vector<Hash>& leaves, std::size_t begin, std::size_t end) {
    if (end == begin) return emptyRoot();
    if (end - begin == 1) return leaves[begin];
    // k ends as the largest power of two strictly below the range's size: 5 leaves split 4 and 1,
    // while 4 split 2 and 2. The strict comparison keeps both halves non-empty, so the recursion
    // ends.
    std::size_t k = 1;
    while (k * 2 < end - begin) k *= 2;
    return nodeHash(rootOf(leaves, begin, begin + k), rootOf(leaves, begin + k, end));
}

// RFC 6962 §2.1.2: SUBPROOF(m, D[n], b).
void subproof(const std::vector<Hash>& leaves, std::size_t m, std::size_t begin, std::size_t end, bool whole,
              std::vector<Hash>& out) {
    const std::size_t n = end - begin;
    // The old tree's edge falls exactly at the end of this range. While whole is still true, the
    // range is the old tree itself, whose root the verifier already holds, so nothing is pushed.
    if (m == n) {
        if (!whole) out.push_back(rootOf(leaves, begin, end));
        return;
    }
    std::size_t k = 1;
    while (k * 2 < n) k *= 2;
    // The sibling is pushed after the recursion, so hashes run from the deepest level up. For m =
    // 3, n = 7 the proof is leaf 2, leaf 3, the root of leaves 0 to 1, then the root of leaves 4
    // to 6.
    if (m <= k) {
        subproof(leaves, m, begin, begin + k, whole, out);
        out.push_back(rootOf(leaves, begin + k, end));
    } else {
        // From here the range is only the right part of the old tree, so whole turns false and its
        // root must be listed once m equals n.
        subproof(leaves, m - k, begin + k, end, false, out);
        out.push_back(rootOf(leaves, begin, begin + k));
    }
}

std::vector<Hash> leaves(int count) {
    std::vector<Hash> out;
    for (int i = 0; i < count; ++i) out.push_back(leafOf(i));
    return out;
}

TEST(Consistency, EveryPairOfSizesAndEveryChangeToAProof) {
    // Forty leaves go past 32, so the top split takes each power of two from 1 to 32, over 780
    // pairs with m below n.
    const std::vector<Hash> tree = leaves(40);
    for (std::size_t n = 1; n <= tree.size(); ++n) {
        const Hash newRoot = rootOf(tree, 0, n);
        for (std::size_t m = 1; m < n; ++m) {
            const Hash oldRoot = rootOf(tree, 0, m);
            std::vector<Hash> proof;
            subproof(tree, m, 0, n, true, proof);
            const auto m64 = static_cast<std::int64_t>(m), n64 = static_cast<std::int64_t>(n);
            // An assertion that ends the test: the rejections below mean nothing for a pair whose
            // true proof is not accepted.
            ASSERT_TRUE(verifyConsistency(m64, oldRoot, n64, newRoot, proof)) << m << " to " << n;
            // Each root is swapped for the other in turn, so a verifier that recomputes only one
            // of the two would be caught.
            EXPECT_FALSE(verifyConsistency(m64, newRoot, n64, newRoot, proof)) << m << " to " << n;
            EXPECT_FALSE(verifyConsistency(m64, oldRoot, n64, oldRoot, proof)) << m << " to " << n;
            // (A size alone is not bound by the proof: the log's signature binds it to its root.)
            for (std::size_t i = 0; i < proof.size(); ++i) {
                std::vector<Hash> changed = proof;
                // Flips a single bit of one hash. Every position is tried, so no hash in the proof
                // may go unused.
                changed[i][7] ^= 0x20;
                EXPECT_FALSE(verifyConsistency(m64, oldRoot, n64, newRoot, changed))
                    << m << " " << n << " " << i;
            }
            // With 0 < m < n at least one hash was pushed, so end() - 1 is valid here.
            std::vector<Hash> shorter(proof.begin(), proof.end() - 1);
            EXPECT_FALSE(verifyConsistency(m64, oldRoot, n64, newRoot, shorter)) << m << " to " << n;
            // The surplus hash comes after a complete proof, so the verifier must notice leftovers
            // and not stop once the roots match.
            std::vector<Hash> longer = proof;
            longer.push_back(newRoot);
            EXPECT_FALSE(verifyConsistency(m64, oldRoot, n64, newRoot, longer)) << m << " to " << n;
        }
        // Equal sizes need no hashes, only equal roots.
        EXPECT_TRUE(verifyConsistency(static_cast<std::int64_t>(n), newRoot, static_cast<std::int64_t>(n),
                                      newRoot, {}));
        // Growth from the empty tree has nothing to prove, so the proof must be empty; the next
        // check refuses even one hash.
        EXPECT_TRUE(verifyConsistency(0, emptyRoot(), static_cast<std::int64_t>(n), newRoot, {}));
        EXPECT_FALSE(
            verifyConsistency(0, emptyRoot(), static_cast<std::int64_t>(n), newRoot, std::vector{newRoot}));
    }
}

// Keys and tree shared by the tests below. Both log signers carry the same name but have separate
// keys, and logs lists only the first, so a note signed by other has a known origin and an unknown
// key. The member logs reads log, so it must be declared after it.
struct Fixture {
    Signer log = Signer::generate("log.example/a", KeyType::note);
    Signer other = Signer::generate("log.example/a", KeyType::note);
    Signer witness = Signer::generate("witness.example", KeyType::cosignature);
    LogKeys logs{{"log.example/a", {log.verifier()}}};
    std::vector<Hash> tree = leaves(20);

    // A signed checkpoint whose origin is the signer's own name. Passing a root signs a claim the
    // tree does not support. The size must stay within the 20 leaves even then, because the
    // argument of value_or is computed regardless.
    std::string note(std::int64_t size, const Signer& by, std::optional<Hash> root = std::nullopt) const {
        Note n{
            .body = checkpointBody({.origin = by.verifier().name,
                                    .size = size,
                                    .root = root.value_or(rootOf(tree, 0, static_cast<std::size_t>(size)))}),
            .signatures = {}};
        n.signatures.push_back(signNote(by, n.body));
        return noteText(n);
    }
    std::string body(std::int64_t oldSize, std::int64_t size, const Signer& by,
                     std::optional<Hash> root = {}) const {
        std::string text = "old " + std::to_string(oldSize) + "\n";
        // Proof lines are written only when the old size lies strictly between 0 and the new one.
        // They come from the real tree even if root is overridden, so the proof is then honest but
        // does not lead to the signed root.
        if (oldSize > 0 && oldSize < size) {
            std::vector<Hash> proof;
            subproof(tree, static_cast<std::size_t>(oldSize), 0, static_cast<std::size_t>(size), true, proof);
            for (const Hash& hash : proof)
                text += base64({reinterpret_cast<const char*>(hash.data()), 32}) + "\n";
        }
        return text + "\n" + note(size, by, root);
    }
};

TEST(AddCheckpoint, TheBodysExactForm) {
    Fixture f;
    const std::string good = f.body(3, 9, f.log);
    // Thirty-two arbitrary bytes make a well-formed hash line. Parsing looks at form alone, so a
    // proof of such lines can parse though it proves nothing.
    const std::string hashLine = base64(std::string(32, 'h')) + "\n";
    std::string sixtyThree = "old 3\n", sixtyFour = "old 3\n";
    for (int i = 0; i < 63; ++i) sixtyThree += hashLine;
    sixtyFour = sixtyThree + hashLine;
    struct Case {
        const char* name;
        std::string body;
        bool parses;
    };
    // The first line, "old 3" with its newline, is 6 characters, so good.substr(6) keeps the proof
    // and note intact and each of those cases spoils only the first line. 63 and 64 proof lines
    // sit on either side of the limit.
    const Case cases[] = {
        {.name = "well formed", .body = good, .parses = true},
        {.name = "63 proof lines", .body = sixtyThree + "\n" + f.note(9, f.log), .parses = true},
        {.name = "64 proof lines", .body = sixtyFour + "\n" + f.note(9, f.log), .parses = false},
        {.name = "leading zero", .body = "old 03\n" + good.substr(6), .parses = false},
        {.name = "negative", .body = "old -3\n" + good.substr(6), .parses = false},
        {.name = "no old line", .body = good.substr(6), .parses = false},
        {.name = "blank after old", .body = "old  3\n" + good.substr(6), .parses = false},
        {.name = "short hash",
         .body = "old 3\n" + base64("abc") + "\n\n" + f.note(9, f.log),
         .parses = false},
        {.name = "no empty line", .body = "old 0\n" + f.note(9, f.log), .parses = false},
        {.name = "no checkpoint", .body = "old 0\n\n", .parses = false},
        {.name = "unsigned note",
         .body = "old 0\n\nlog.example/a\n9\n" + base64(std::string(32, 'r')) + "\n",
         .parses = false},
        {.name = "note too large",
         .body = "old 0\n\n" + std::string(maxCheckpointNoteBytes, 'x') + f.note(9, f.log),
         .parses = false},
    };
    for (const Case& c : cases) EXPECT_EQ(parseAddCheckpoint(c.body).has_value(), c.parses) << c.name;
}

TEST(AddCheckpoint, AnswerForEachRelationToTheCosignedCheckpoint) {
    Fixture f;
    const Hash otherRoot = sha256(std::vector<unsigned char>{1, 2, 3});
    // The state in which the witness has already cosigned size 5 of the real tree.
    const Checkpoint at5{.origin = "log.example/a", .size = 5, .root = rootOf(f.tree, 0, 5)};
    struct Case {
        const char* name;
        std::string body;
        std::optional<Checkpoint> cosigned;
        int status;
        // Expected only where a checkpoint signed by the known key fails against one already
        // cosigned. The 422 cases with nothing cosigned before leave it false.
        bool evidence = false;
        std::string reply = {};
    };
    std::string badProof = f.body(5, 9, f.log);
    // Index 8 is the third character of the first proof line, after the 6 characters of "old 5"
    // and its newline. Swapping in A or B always changes it and keeps it valid base64, so the body
    // still parses and fails on the proof, with 422 and not 400.
    badProof[8] = badProof[8] == 'A' ? 'B' : 'A';
    // With size 5 cosigned, an old size of 0 or 7 gets 409 and the size to start from, while 5
    // goes on to the root and proof checks.
    const Case cases[] = {
        {.name = "garbage", .body = "hello\n", .cosigned = {}, .status = 400},
        {.name = "unknown origin",
         .body = f.body(0, 5, Signer::generate("x.example", KeyType::note)),
         .cosigned = {},
         .status = 404},
        {.name = "another key", .body = f.body(0, 5, f.other), .cosigned = {}, .status = 403},
        {.name = "old past the size", .body = f.body(9, 5, f.log), .cosigned = {}, .status = 400},
        {.name = "first", .body = f.body(0, 5, f.log), .cosigned = {}, .status = 200},
        {.name = "empty tree", .body = f.body(0, 0, f.log, emptyRoot()), .cosigned = {}, .status = 200},
        {.name = "empty tree, other root",
         .body = f.body(0, 0, f.log, otherRoot),
         .cosigned = {},
         .status = 422},
        {.name = "proof from 0",
         .body = "old 0\n" + base64(std::string(32, 'p')) + "\n\n" + f.note(5, f.log),
         .cosigned = {},
         .status = 422},
        {.name = "stale old", .body = f.body(0, 9, f.log), .cosigned = at5, .status = 409, .reply = "5\n"},
        {.name = "ahead of the witness",
         .body = f.body(7, 9, f.log),
         .cosigned = at5,
         .status = 409,
         .reply = "5\n"},
        {.name = "growth", .body = f.body(5, 9, f.log), .cosigned = at5, .status = 200},
        {.name = "same again", .body = f.body(5, 5, f.log), .cosigned = at5, .status = 200},
        {.name = "same size, other root",
         .body = f.body(5, 5, f.log, otherRoot),
         .cosigned = at5,
         .status = 422,
         .evidence = true},
        {.name = "growth, other tree",
         .body = f.body(5, 9, f.log, otherRoot),
         .cosigned = at5,
         .status = 422,
         .evidence = true},
        {.name = "growth, proof changed", .body = badProof, .cosigned = at5, .status = 422, .evidence = true},
    };
    for (const Case& c : cases) {
        WitnessAnswer answer;
        auto screened = screenAddCheckpoint(c.body, f.logs);
        // Screening gives either a final answer or a parsed request. Only the request goes on to
        // be judged against the cosigned checkpoint, so both steps together yield the one answer
        // compared below.
        if (auto* early = std::get_if<WitnessAnswer>(&screened))
            answer = *early;
        else
            answer = judgeAddCheckpoint(std::get<AddCheckpointRequest>(screened), c.cosigned);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.keepEvidence, c.evidence) << c.name;
        // An empty reply in a case means its body is not checked, not that it must be empty.
        if (!c.reply.empty()) EXPECT_EQ(answer.body, c.reply) << c.name;
        if (c.status == 409) EXPECT_EQ(answer.contentType, sizeType) << c.name;
    }
}

TEST(AddCheckpoint, TheCosignedNoteKeepsTheLogsSignatureAndAddsATimestampedCosignature) {
    Fixture f;
    Note withStranger = *parseNote(f.note(5, f.log));
    // This signature covers the same body under the same name as the log's, so only the key tells
    // the two apart.
    withStranger.signatures.push_back(signNote(f.other, withStranger.body));
    const std::string body = "old 0\n\n" + noteText(withStranger);
    auto screened = screenAddCheckpoint(body, f.logs);
    // Must hold before the std::get below, which would throw if screening had answered early.
    ASSERT_TRUE(std::holds_alternative<AddCheckpointRequest>(screened));
    const Note cosigned =
        cosignedNote(std::get<AddCheckpointRequest>(screened), f.logs, f.witness, 1800000000);
    ASSERT_EQ(cosigned.signatures.size(), 2u);  // the unknown key's signature is not kept
    EXPECT_TRUE(verifyNote(f.log.verifier(), cosigned));
    // The time handed to cosignedNote must come back out of the verified cosignature unchanged.
    EXPECT_EQ(verifyCosignature(f.witness.verifier(), cosigned), std::optional<std::uint64_t>(1800000000));
}

TEST(AddCheckpoint, PolicyLogLinesOnly) {
    Fixture f;
    std::string failure;
    // Comment, blank, witness and quorum lines must be passed over, while a log line counts with
    // or without a URL and even when indented.
    const std::string text = "# logs\n\nlog " + f.log.verifier().text() +
                             " https://log.example/a/\nwitness w " + f.witness.verifier().text() +
                             "\nquorum none\n  log " + f.other.verifier().text() + "\n";
    std::optional<LogKeys> logs = parseLogPolicy(text, failure);
    ASSERT_TRUE(logs) << failure;
    // Both log keys share one name, so they end up as two keys under a single entry.
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(logs->at("log.example/a").size(), 2u);
    // A well-formed key of the wrong type: the witness's is a cosignature key, so it is refused on
    // a log line, and the message counts lines from 1.
    EXPECT_FALSE(parseLogPolicy("log " + f.witness.verifier().text() + "\n", failure));
    EXPECT_EQ(failure, "line 1: not a log's verifier key");
    EXPECT_FALSE(parseLogPolicy("log nonsense\n", failure));
}

}  // namespace
