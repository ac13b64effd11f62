// The record's pure pieces: the tree against RFC 6962's definition written out plainly, the tiles'
// names, the entries' exact form, and the notes' signatures and cosignatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "record/entry.hpp"
#include "record/note.hpp"
#include "record/tree.hpp"

namespace {

using namespace zorvik::record;

std::string hexOf(const Hash& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : hash) text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

// RFC 6962, section 2.1, as written there: MTH(D[n]) = SHA-256(0x01 || MTH(D[0:k]) || MTH(D[k:n])) for
// the largest power of two k < n.
Hash referenceRoot(const std::vector<Hash>& leaves, std::size_t begin, std::size_t end) {
    if (end - begin == 1) return leaves[begin];
    std::size_t k = 1;
    while (k * 2 < end - begin) k *= 2;
    return nodeHash(referenceRoot(leaves, begin, begin + k), referenceRoot(leaves, begin + k, end));
}

std::string entryFor(int i) {
    return entryText({.receipt = 1000 + i,
                      .receivedUs = 1795219199000000 + i,
                      .digest = std::string(64, "0123456789abcdef"[i % 16])});
}

// Every size up to past a level-1 tile's first hashes, then a few far ones: the root of the builder
// (which keeps only the last tile of each level) and of a reader of the tiles it wrote, at every
// smaller size, against the plain definition.
TEST(Tree, BuilderAndTileReaderAgreeWithTheDefinitionAtEverySize) {
    std::map<std::string, std::string> files;  // path: bytes, as a directory would hold them
    TileBuilder builder(
        [&](const TileId& tile, std::string bytes) { files[tilePath(tile)] = std::move(bytes); },
        [&](std::int64_t index, std::string bytes) { files[bundlePath(index, tileWidth)] = bytes; });
    std::vector<Hash> leaves;
    EXPECT_EQ(hexOf(builder.root()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::int64_t sizes[] = {1, 2, 3, 255, 256, 257, 511, 512, 513, 1000, 65535, 65536, 65537, 70000};
    std::size_t next = 0;
    for (int i = 0; i < 70000; ++i) {
        builder.append(entryFor(i));
        leaves.push_back(leafHash(entryFor(i)));
        const bool every = i < 1100;
        if (!every && leaves.size() != static_cast<std::size_t>(sizes[next])) continue;
        while (next < std::size(sizes) && sizes[next] <= builder.size()) ++next;
        ASSERT_EQ(builder.root(), referenceRoot(leaves, 0, leaves.size())) << "size " << builder.size();
        if (!every || i % 37 == 0 || i == 256 || i == 512) {
            std::map<std::string, std::string> seen = files;
            builder.partials([&](const TileId& tile, std::string bytes) { seen[tilePath(tile)] = bytes; },
                             [](std::int64_t, int, std::string) {});
            TileReader reader(builder.size(), [&](const TileId& tile) -> std::optional<std::string> {
                auto found = seen.find(tilePath(tile));
                if (found == seen.end()) return std::nullopt;
                return found->second;
            });
            for (std::int64_t size :
                 {std::int64_t{1}, builder.size() / 2, builder.size() - 1, builder.size()}) {
                if (size < 1) continue;
                std::optional<Hash> root = reader.treeHash(size);
                ASSERT_TRUE(root) << reader.failure();
                EXPECT_EQ(*root, referenceRoot(leaves, 0, static_cast<std::size_t>(size)))
                    << "size " << size << " of " << builder.size();
            }
            EXPECT_EQ(reader.leaf(builder.size() - 1), leaves.back());
        }
    }
}

TEST(Tree, ReaderSaysWhichTileIsMissingOrShort) {
    TileReader missing(300, [](const TileId&) { return std::nullopt; });
    EXPECT_FALSE(missing.treeHash(300));
    EXPECT_EQ(missing.failure(), "cannot read tile/1/000.p/1");
    TileReader shortTile(300, [](const TileId&) { return std::string(31, 'x'); });
    EXPECT_FALSE(shortTile.treeHash(2));
    EXPECT_EQ(shortTile.failure(), "tile/0/000 does not hold 256 hashes");
    EXPECT_FALSE(shortTile.treeHash(301));
}

TEST(Tiles, PathsAndWidths) {
    struct Case {
        TileId tile;
        std::string path;
    };
    const Case cases[] = {
        {{.level = 0, .index = 0}, "tile/0/000"},
        {{.level = 0, .index = 0, .width = 1}, "tile/0/000.p/1"},
        {{.level = 1, .index = 999}, "tile/1/999"},
        {{.level = 0, .index = 1000, .width = 255}, "tile/0/x001/000.p/255"},
        {{.level = 2, .index = 1234067}, "tile/2/x001/x234/067"},
    };
    for (const Case& c : cases) EXPECT_EQ(tilePath(c.tile), c.path);
    EXPECT_EQ(bundlePath(1234, 7), "tile/entries/x001/234.p/7");
    EXPECT_EQ(tileHolding(0, 300, 300), (TileId{.level = 0, .index = 1, .width = 44}));
    EXPECT_EQ(tileHolding(0, 10, 300), (TileId{.level = 0, .index = 0, .width = 256}));
    EXPECT_EQ(tileHolding(1, 0, 70000), (TileId{.level = 1, .index = 0, .width = 256}));
    EXPECT_EQ(tileHolding(1, 260, 70000), (TileId{.level = 1, .index = 1, .width = 17}));
}

TEST(Entry, OnlyTheExactForm) {
    const std::string digest(64, 'a');
    const std::string good = "123 2026-11-20T23:59:58.123456Z " + digest + "\n";
    EXPECT_EQ(entryText({.receipt = 123, .receivedUs = 1795219198123456, .digest = digest}), good);
    std::optional<Entry> parsed = parseEntry(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->receipt, 123);
    EXPECT_EQ(parsed->receivedUs, 1795219198123456);
    const std::string bad[] = {
        "0123 2026-11-20T23:59:58.123456Z " + digest + "\n",  // a leading zero
        "123 2026-11-20T23:59:58.123456Z " + digest,          // no line end
        "123 2026-11-20T23:59:58.12345Z " + digest + "\n",    // five fractional digits
        "123 2026-11-20T23:59:58,123456Z " + digest + "\n",   // a comma
        "123 2026-11-20 23:59:58.123456Z " + digest + "\n",   // a blank for the T
        "123 2026-02-30T23:59:58.123456Z " + digest + "\n",   // no such day
        "123 2026-11-20T24:00:00.000000Z " + digest + "\n",   // no such hour
        "123  2026-11-20T23:59:58.123456Z " + digest + "\n",  // two blanks
        "123 2026-11-20T23:59:58.123456Z " + std::string(64, 'A') + "\n",
        "-5 2026-11-20T23:59:58.123456Z " + digest + "\n",
        "123 2026-11-20T23:59:58.123456Z " + digest + "\n\n",
    };
    for (const std::string& text : bad) EXPECT_FALSE(parseEntry(text)) << text;
}

TEST(Note, SignedCheckpointVerifiesAndEveryChangeBreaksIt) {
    Signer log = Signer::generate("zgloszenia.zorvik.example/34/etap-szkolny", KeyType::note);
    Checkpoint checkpoint{.origin = log.verifier().name, .size = 12, .root = leafHash("x")};
    Note note{.body = checkpointBody(checkpoint), .signatures = {signNote(log, checkpointBody(checkpoint))}};
    const std::string text = noteText(note);
    std::optional<Note> read = parseNote(text);
    ASSERT_TRUE(read);
    EXPECT_TRUE(verifyNote(log.verifier(), *read));
    EXPECT_EQ(parseCheckpoint(read->body), checkpoint);
    // Through text and back: the key file and the verifier key are what other programs read.
    std::optional<Signer> again = Signer::parse(log.text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->verifier().text(), log.verifier().text());
    std::optional<Verifier> verifier = parseVerifier(log.verifier().text());
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(verifyNote(*verifier, *read));

    Signer other = Signer::generate(log.verifier().name, KeyType::note);
    EXPECT_FALSE(verifyNote(other.verifier(), *read));
    std::string changed = text;
    changed[text.find("\n12\n") + 1] = '3';
    ASSERT_TRUE(parseNote(changed));
    EXPECT_FALSE(verifyNote(log.verifier(), *parseNote(changed)));
    EXPECT_FALSE(parseNote(text.substr(0, text.size() - 1)));  // no line end
    EXPECT_FALSE(parseNote(checkpointBody(checkpoint)));       // no signature
    EXPECT_FALSE(parseCheckpoint("origin\n012\n" + base64(std::string(32, 'a')) + "\n"));
    EXPECT_FALSE(parseCheckpoint("origin\n12\n" + base64(std::string(31, 'a')) + "\n"));
}

TEST(Note, CosignatureIsTheWitnessesAndTimestamped) {
    Signer log = Signer::generate("log.example", KeyType::note);
    Signer witness = Signer::generate("witness.example/w1", KeyType::cosignature);
    const std::string body = checkpointBody({.origin = "log.example", .size = 3, .root = leafHash("y")});
    Note note{.body = body, .signatures = {signNote(log, body), cosign(witness, body, 1795219198)}};
    std::optional<Note> read = parseNote(noteText(note));
    ASSERT_TRUE(read);
    EXPECT_EQ(verifyCosignature(witness.verifier(), *read), 1795219198u);
    EXPECT_FALSE(verifyCosignature(log.verifier(), *read));  // a log's key is not a witness's
    EXPECT_FALSE(verifyNote(witness.verifier(), *read));
    // The timestamp is signed: another one in its place does not verify.
    Note moved = *read;
    moved.signatures[1].bytes[7] ^= 1;
    EXPECT_FALSE(verifyCosignature(witness.verifier(), moved));
    // The verifier key's type byte and ID are those of tlog-cosignature.
    const std::string key = witness.verifier().text();
    std::optional<std::string> material = unbase64(key.substr(key.find('+') + 10));
    ASSERT_TRUE(material);
    EXPECT_EQ((*material)[0], '\x04');
}

std::string unhex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// RFC 8032's own test vectors (section 7.1, tests 1 to 3), through a key file as an organiser's would
// be: the signing key's form (seed, then the public key derived from it) and the signatures are
// another implementation's, not the one that checks them here.
TEST(Keys, SignaturesAreRfc8032s) {
    struct Vector {
        std::string_view seed, publicKey, message, signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7"
         "c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Vector& vector : vectors) {
        const std::string publicKey = unhex(vector.publicKey);
        PublicKey key{};
        std::copy(publicKey.begin(), publicKey.end(), key.begin());
        const std::string name = "log.example";
        char id[9];
        std::snprintf(id, sizeof id, "%08x", keyId(name, KeyType::note, key));
        std::optional<Signer> signer =
            Signer::parse("PRIVATE+KEY+" + name + "+" + id + "+" + base64("\x01" + unhex(vector.seed)));
        ASSERT_TRUE(signer) << vector.seed;
        EXPECT_EQ(signer->sign(unhex(vector.message)), unhex(vector.signature)) << vector.seed;
    }
}

TEST(Keys, MalformedKeysAreRefused) {
    Signer log = Signer::generate("log.example", KeyType::note);
    const std::string key = log.verifier().text();
    const std::string bad[] = {
        "",
        "log.example",
        "log.example+0000000+" + key.substr(21),
        "other.example" + key.substr(11),  // the ID is of another name
        key.substr(0, key.size() - 4),     // cut
        key + "AAAA",                      // too long
    };
    for (const std::string& text : bad) EXPECT_FALSE(parseVerifier(text)) << text;
    EXPECT_FALSE(Signer::parse(key));  // a verifier key is no signing key
    EXPECT_THROW(Signer::generate("a name", KeyType::note), std::invalid_argument);
    EXPECT_FALSE(unbase64("AB=C"));
    EXPECT_FALSE(unbase64("AB\nC"));
    EXPECT_EQ(unbase64("YWI="), "ab");
    EXPECT_FALSE(unbase64("YWJ="));  // bits under the padding
}

}  // namespace
