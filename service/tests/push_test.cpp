// The log's side of add-checkpoint on made-up bytes: the proof it makes from tiles, checked by the
// witness's own verifier for every pair of sizes across a tile boundary; each answer a witness may
// give; and the tlog-policy lines that name the witnesses and the quorum.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "record/add_checkpoint.hpp"
#include "record/policy.hpp"
#include "record/push.hpp"

namespace {

using namespace zorvik::record;

// A tree's tiles in memory, as the publisher writes them.
struct Tiles {
    // The key is the tile's path, and a partial tile's path ends in its width (tile/0/001.p/44),
    // so a partial tile and the full one of the same index stay apart.
    std::map<std::string, std::string> files;
    // The callback holds this, so a Tiles must stay where it was built: in a copy or a moved one,
    // the builder would go on writing to the first object's map. The map is declared before the
    // builder, so it exists before the callback can run. The second callback gets the entry
    // bundles, which proofs do not need.
    TileBuilder builder{[this](const TileId& tile, std::string bytes) { files[tilePath(tile)] = bytes; },
                        [](std::int64_t, std::string) {}};
    // Writes the last, unfilled tiles, which the builder keeps to itself until asked. Call it
    // after the last append and before reader(): at size 300 the reader looks for the second
    // level-0 tile at width 44, and no append has written that.
    void partials() {
        builder.partials([this](const TileId& tile, std::string bytes) { files[tilePath(tile)] = bytes; },
                         [](std::int64_t, int, std::string) {});
    }
    // The reader takes the tree's size now and looks up the files at each read, so entries
    // appended later are outside it. A path that is not in the map gives nullopt, which the reader
    // turns into a failure with a message instead of a wrong hash.
    TileReader reader() {
        return TileReader(builder.size(), [this](const TileId& tile) -> std::optional<std::string> {
            auto at = files.find(tilePath(tile));
            if (at == files.end()) return std::nullopt;
            return at->second;
        });
    }
};

TEST(Push, ProofsVerifyForEveryPairOfSizes) {
    Tiles tiles;
    // roots[i] is the root over the first i entries. The empty tree's root comes first so that the
    // index is the size, and 300 entries make 301 roots.
    std::vector<Hash> roots{emptyRoot()};
    constexpr int most = 300;  // past one full tile, so that level-1 hashes come from two tiles
    for (int i = 0; i < most; ++i) {
        tiles.builder.append("entry " + std::to_string(i) + "\n");
        // The builder knows the root of its present size only, so each one is taken right after
        // its append.
        roots.push_back(tiles.builder.root());
    }
    // Once, at size 300: the proofs between smaller sizes below are also made from the tiles of
    // the 300-entry tree, not from tiles written at those sizes.
    tiles.partials();
    // The sizes lie on and around a power of two (7, 8, 9) and the tile width (255, 256, 257).
    // With every m from 0 to n they make 1108 pairs, among them the two ends, m = 0 and m = n,
    // which must give a proof as well.
    for (int n : {1, 2, 3, 7, 8, 9, 255, 256, 257, 300})
        for (int m = 0; m <= n; ++m) {
            TileReader reader = tiles.reader();
            std::optional<std::vector<Hash>> proof = consistencyProof(reader, m, n);
            // Ends the test at the first pair without a proof, since the next lines dereference
            // it.
            ASSERT_TRUE(proof) << m << " to " << n << ": " << reader.failure();
            // A proof with more lines than this could not go into a request, whatever the two
            // sizes.
            EXPECT_LE(proof->size(), maxProofLines);
            EXPECT_TRUE(verifyConsistency(m, roots[m], n, roots[n], *proof)) << m << " to " << n;
            // m = 0 has no root before it: roots[m - 1] would be out of range.
            if (m > 0 && m < n) {
                // Another tree's root at the old size must not pass with this proof.
                EXPECT_FALSE(verifyConsistency(m, roots[m - 1], n, roots[n], *proof)) << m << " to " << n;
            }
        }
    TileReader reader = tiles.reader();
    // The old size is past the new one. The tiles are all there, so the refusal comes from the
    // order of the sizes.
    EXPECT_FALSE(consistencyProof(reader, 5, 4));
}

// A round trip: the log's side writes the request and the witness's parser must get back the same
// old size, proof and checkpoint.
TEST(Push, TheBodyIsWhatTheWitnessReads) {
    Signer log = Signer::generate("log.example/x", KeyType::note);
    Tiles tiles;
    for (int i = 0; i < 5; ++i) tiles.builder.append("e" + std::to_string(i) + "\n");
    // Five entries never fill a tile of 256, so without this call there would be no tile at all
    // and no proof to dereference below.
    tiles.partials();
    TileReader reader = tiles.reader();
    const Checkpoint checkpoint{.origin = "log.example/x", .size = 5, .root = tiles.builder.root()};
    Note note{.body = checkpointBody(checkpoint), .signatures = {}};
    // The signature is made over note.body, so the body has to be final before this line.
    note.signatures.push_back(signNote(log, note.body));
    // In RFC 6962's order this proof is four hashes: leaves 2 and 3, the node over leaves 0 and 1,
    // then leaf 4. The comparison after parsing therefore covers their order as well as their
    // number.
    const std::vector<Hash> proof = *consistencyProof(reader, 3, 5);
    const std::string body = addCheckpointBody(3, proof, noteText(note));
    EXPECT_TRUE(body.starts_with("old 3\n"));
    std::optional<AddCheckpointRequest> request = parseAddCheckpoint(body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->oldSize, 3);
    EXPECT_EQ(request->proof, proof);
    EXPECT_EQ(request->checkpoint, checkpoint);
}

// Runs judgePushReply over a table of replies. With status 200 the reply counts only if it holds a
// cosignature by this witness's key over the body that was sent; with 409 only if the content type
// and the number are both in form; the other statuses listed are refusals, whatever the text.
TEST(Push, EachAnswerOfAWitness) {
    Signer witness = Signer::generate("witness.example/w", KeyType::cosignature);
    Signer other = Signer::generate("witness.example/w", KeyType::cosignature);  // same name, other key
    // A checkpoint's three lines: origin, size and root. 43 letters and one = are the base64
    // length of a 32-byte hash.
    const std::string body = "log.example/x\n5\n" + std::string(43, 'A') + "=\n";
    const std::string line = signatureLine(cosign(witness, body, 1700000000));
    // Differs from body in the size alone, 6 for 5, so a cosignature over it has the right key and
    // the wrong checkpoint.
    const std::string otherBody = "log.example/x\n6\n" + std::string(43, 'A') + "=\n";
    struct Case {
        std::string name;
        long status;
        std::string contentType;
        std::string reply;
        PushResult want;
        // Compared for conflicts only. The row whose reply is 0 leaves it out and relies on this
        // default.
        std::int64_t size = 0;
    };
    const std::vector<Case> cases = {
        {.name = "a cosignature",
         .status = 200,
         .contentType = "text/plain",
         .reply = line,
         .want = PushResult::cosigned},
        {.name = "with another signer's line first",
         .status = 200,
         .contentType = "",
         .reply = signatureLine(cosign(other, body, 1)) + line,
         .want = PushResult::cosigned},
        {.name = "by another key of that name",
         .status = 200,
         .contentType = "",
         .reply = signatureLine(cosign(other, body, 1700000000)),
         .want = PushResult::malformed},
        {.name = "over another checkpoint",
         .status = 200,
         .contentType = "",
         .reply = signatureLine(cosign(witness, otherBody, 1700000000)),
         .want = PushResult::malformed},
        {.name = "not a signature line",
         .status = 200,
         .contentType = "",
         .reply = "ok\n",
         .want = PushResult::malformed},
        {.name = "empty", .status = 200, .contentType = "", .reply = "", .want = PushResult::malformed},
        {.name = "409 with a size",
         .status = 409,
         .contentType = "text/x.tlog.size",
         .reply = "17\n",
         .want = PushResult::conflict,
         .size = 17},
        {.name = "409 with a size, a parameter and capitals",
         .status = 409,
         .contentType = "Text/X.Tlog.Size; charset=utf-8",
         .reply = "0\n",
         .want = PushResult::conflict},
        {.name = "409 as text/plain",
         .status = 409,
         .contentType = "text/plain",
         .reply = "17\n",
         .want = PushResult::malformed},
        {.name = "409 with a leading zero",
         .status = 409,
         .contentType = "text/x.tlog.size",
         .reply = "017\n",
         .want = PushResult::malformed},
        {.name = "409 with a negative size",
         .status = 409,
         .contentType = "text/x.tlog.size",
         .reply = "-1\n",
         .want = PushResult::malformed},
        {.name = "400", .status = 400, .contentType = "", .reply = "bad\n", .want = PushResult::refused},
        {.name = "403", .status = 403, .contentType = "", .reply = "", .want = PushResult::refused},
        {.name = "404", .status = 404, .contentType = "", .reply = "", .want = PushResult::refused},
        {.name = "422", .status = 422, .contentType = "", .reply = "", .want = PushResult::refused},
        {.name = "429", .status = 429, .contentType = "", .reply = "", .want = PushResult::refused},
        {.name = "503", .status = 503, .contentType = "", .reply = "", .want = PushResult::refused},
    };
    for (const Case& each : cases) {
        // The witness's key and the body sent go in with the reply, because a cosignature can be
        // judged only against both.
        const PushAnswer answer =
            judgePushReply(each.status, each.contentType, each.reply, witness.verifier(), body);
        EXPECT_EQ(answer.result, each.want) << each.name << ": " << answer.why;
        if (each.want == PushResult::conflict) EXPECT_EQ(answer.size, each.size) << each.name;
        if (each.want == PushResult::cosigned) {
            // The other signer's line in the second row carries timestamp 1, so picking the first
            // line instead of the witness's own would show here.
            EXPECT_EQ(answer.timestamp, 1700000000u) << each.name;
            // Written out again, the cosignature must equal the witness's line byte for byte,
            // without the other signer's line.
            EXPECT_EQ(signatureLine(answer.cosignature), line) << each.name;
        }
    }
}

TEST(Push, PolicyLines) {
    const std::string a = Signer::generate("w.example/a", KeyType::cosignature).verifier().text();
    const std::string b = Signer::generate("w.example/b", KeyType::cosignature).verifier().text();
    const std::string c = Signer::generate("w.example/c", KeyType::cosignature).verifier().text();
    // A key of the log's type: right on a log line, refused on a witness line.
    const std::string logKey = Signer::generate("log.example/x", KeyType::note).verifier().text();
    // Ends with a line break, so that a row can put further lines straight after it. C's address
    // is plain http, which the parser takes as well as https.
    const std::string three = "witness A " + a + " https://a.example/w\nwitness B " + b +
                              " https://b.example/\nwitness C " + c + " http://127.0.0.1:8090\n";
    struct Case {
        std::string name;
        std::string text;
        bool good;
        // Sets of witness names that must satisfy the quorum. {{}} is one empty set, meaning that
        // no cosignature is needed, while {} checks nothing.
        std::vector<std::set<std::string>> meets = {};
        std::vector<std::set<std::string>> fails = {};
    };
    // In the first row {D, A} fails because D is not in the group, which leaves one of the two
    // needed. In the nested row {A, B} satisfies AB but lacks C, and {C} lacks AB. The bad rows
    // each break one rule: names are defined once and before their use, a threshold lies between 1
    // and the number of members, and there is at most one quorum line.
    const std::vector<Case> cases = {
        {.name = "two of three",
         .text = "# ours\nlog " + logKey + "\n" + three + "group G 2 A B C\nquorum G\n",
         .good = true,
         .meets = {{"A", "B"}, {"B", "C", "A"}},
         .fails = {{}, {"C"}, {"D", "A"}}},
        {.name = "nested groups",
         .text = three + "group AB any A B\ngroup G all AB C\nquorum G\n",
         .good = true,
         .meets = {{"A", "C"}, {"B", "C"}},
         .fails = {{"A", "B"}, {"C"}}},
        {.name = "no quorum line", .text = three, .good = true, .meets = {{}}},
        {.name = "quorum none", .text = three + "quorum none\n", .good = true, .meets = {{}}},
        {.name = "quorum one witness",
         .text = three + "quorum B\n",
         .good = true,
         .meets = {{"B"}},
         .fails = {{"A", "C"}}},
        {.name = "CRLF and tabs",
         .text = "witness\tA " + a + "\thttps://a.example/\r\nquorum A\r\n",
         .good = true,
         .meets = {{"A"}}},
        {.name = "no address", .text = "witness A " + a + "\n", .good = false},
        {.name = "not a web address", .text = "witness A " + a + " ftp://a.example/\n", .good = false},
        {.name = "a log's key", .text = "witness A " + logKey + " https://a.example/\n", .good = false},
        {.name = "a name twice", .text = three + "witness A " + a + " https://x.example/\n", .good = false},
        {.name = "a group of the undefined", .text = three + "group G 1 A D\n", .good = false},
        {.name = "a group before its members", .text = "group G 1 A\n" + three, .good = false},
        {.name = "a threshold over the members", .text = three + "group G 3 A B\n", .good = false},
        {.name = "a threshold of 0", .text = three + "group G 0 A B\n", .good = false},
        {.name = "a quorum of the undefined", .text = three + "quorum G\n", .good = false},
        {.name = "two quorums", .text = three + "quorum A\nquorum B\n", .good = false},
        {.name = "an unknown line", .text = three + "witnesses A\n", .good = false},
    };
    for (const Case& each : cases) {
        // Declared inside the loop, so a message left by an earlier row cannot pass for this
        // one's.
        std::string failure;
        std::optional<WitnessPolicy> policy = parseWitnessPolicy(each.text, failure);
        EXPECT_EQ(policy.has_value(), each.good) << each.name << ": " << failure;
        // A refused text must say why, and it leaves no policy to put the sets to.
        if (!policy) {
            EXPECT_FALSE(failure.empty()) << each.name;
            continue;
        }
        for (const auto& names : each.meets) EXPECT_TRUE(quorumMet(*policy, names)) << each.name;
        for (const auto& names : each.fails) EXPECT_FALSE(quorumMet(*policy, names)) << each.name;
    }
    std::string failure;
    std::optional<WitnessPolicy> policy = parseWitnessPolicy(three, failure);
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->witnesses.size(), 3u);
    // The parser adds the slash that A's address lacks: /w becomes /w/. B's already ends in one
    // and does not get a second.
    EXPECT_EQ(policy->witnesses[0].url, "https://a.example/w/");
    EXPECT_EQ(policy->witnesses[1].url, "https://b.example/");
    // The witnesses keep the order of their lines, and the key's text comes back unchanged.
    EXPECT_EQ(policy->witnesses[2].key.text(), c);
}

}  // namespace
