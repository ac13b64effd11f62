// Receipts: the token carries the entry exactly, the log's key alone makes one valid, one changed
// byte anywhere breaks it, no receipt reads as a checkpoint, and a pasted reply gives its token back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/checks.hpp"
#include "record/receipt.hpp"

namespace {

using namespace zorvik::record;

// Shared by the tests below. The time is in microseconds since the Unix epoch, with the quote mark
// between the whole seconds and the fraction: ...199'123456 prints as 23:59:59.123456Z.
const Entry entry{.receipt = 1234,
                  .receivedUs = 1795219199'123456,
                  .digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

TEST(Receipt, TokenCarriesTheEntryAndTheLogsSignature) {
    Signer log = Signer::generate("zgloszenia.zorvik.example/34/etap-szkolny", KeyType::note);
    std::string token = receiptToken(log, entry).value();
    // 144 letters of 6 bits are 108 bytes: 32 of digest and 64 of Ed25519 signature leave 12 for
    // the receipt number and the time.
    EXPECT_EQ(token.size(), 144u);
    Receipt receipt = parseReceiptToken(token).value();
    // The text holds all three fields, so equal texts mean equal entries.
    EXPECT_EQ(entryText(receipt.entry), entryText(entry));
    EXPECT_TRUE(verifyReceipt(log.verifier(), receipt));
    // The log's name is no part of the entry: it comes from the verifier and stands in the signed
    // first line, which ties the signature to that log.
    EXPECT_EQ(receiptBody(log.verifier().name, entry),
              "zorvik-receipt/v1 zgloszenia.zorvik.example/34/etap-szkolny\n"
              "1234 2026-11-20T23:59:59.123456Z " +
                  entry.digest + "\n");
    // The whole note is a signed note by the log's key, and its body is no checkpoint.
    std::optional<Note> note = parseNote(receiptNote(log.verifier(), receipt));
    ASSERT_TRUE(note);
    EXPECT_TRUE(verifyNote(log.verifier(), *note));
    EXPECT_FALSE(parseCheckpoint(note->body));
    // The same name with a new key, so only the key can make the difference.
    Signer other = Signer::generate(log.verifier().name, KeyType::note);
    EXPECT_FALSE(verifyReceipt(other.verifier(), receipt));
}

TEST(Receipt, EveryChangedByteBreaksIt) {
    Signer log = Signer::generate("log.example", KeyType::note);
    const std::string token = receiptToken(log, entry).value();
    // Each of the 144 letters changed to another: a changed receipt, time, digest or signature.
    for (std::size_t i = 0; i < token.size(); ++i) {
        std::string changed = token;
        // An A becomes B and any other letter becomes A: always a change, and always to a letter
        // that the token's alphabet has.
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        std::optional<Receipt> receipt = parseReceiptToken(changed);
        // Either outcome will do, a token that does not parse or one whose signature fails. No
        // letter can change unnoticed, since 144 times 6 bits fill the 108 bytes with none to
        // spare.
        EXPECT_FALSE(receipt && verifyReceipt(log.verifier(), *receipt)) << "letter " << i;
    }
    Receipt receipt = parseReceiptToken(token).value();
    // Four copies with one field changed in each, past the parser, so that the signature check
    // alone has to notice. The digest's last letter goes from f to e and is still valid hex.
    std::vector<Receipt> changed(4, receipt);
    changed[0].entry.receipt += 1;
    changed[1].entry.receivedUs += 1;
    changed[2].entry.digest[63] = 'e';
    changed[3].signature[10] ^= 1;
    for (const Receipt& each : changed) EXPECT_FALSE(verifyReceipt(log.verifier(), each));
}

TEST(Receipt, TokensOfAnotherShapeAreRefused) {
    Signer log = Signer::generate("log.example", KeyType::note);
    const std::string token = receiptToken(log, entry).value();
    // Empty, one letter short, one too many, then two of the right length with a last character
    // from outside the URL-safe alphabet. The last one has the right length and letters, so its
    // content is what gets refused.
    for (const std::string& bad : {std::string(), token.substr(1), token + "A", token.substr(0, 143) + "=",
                                   token.substr(0, 143) + "+", std::string(144, 'A')})
        EXPECT_FALSE(parseReceiptToken(bad)) << bad;
    // The number must stay below 2^40, which is what 5 bytes hold: 2^40 is the first one refused,
    // and 2^40 - 1, at the end of this test, the last one taken.
    EXPECT_FALSE(
        receiptToken(log, {.receipt = std::int64_t{1} << 40, .receivedUs = 0, .digest = entry.digest}));
    EXPECT_FALSE(receiptToken(log, {.receipt = 1, .receivedUs = -1, .digest = entry.digest}));
    EXPECT_FALSE(receiptToken(log, {.receipt = 1, .receivedUs = 0, .digest = "0123"}));
    EXPECT_TRUE(
        receiptToken(log, {.receipt = (std::int64_t{1} << 40) - 1, .receivedUs = 0, .digest = entry.digest}));
}

// Whatever the first line, the second line of a receipt holds blanks: never a checkpoint's size.
TEST(Receipt, NoReceiptBodyIsACheckpoint) {
    // The origin goes into the first line after the format's name, so even an empty one or a bare
    // number must not shift what the second line holds.
    for (const std::string& origin : {"log.example", "1", "zorvik-receipt/v1", ""})
        for (std::int64_t number : {1, 9, 1234567890})
            EXPECT_FALSE(parseCheckpoint(receiptBody(
                origin, {.receipt = number, .receivedUs = entry.receivedUs, .digest = entry.digest})))
                << origin << " " << number;
}

TEST(Receipt, TokenFoundInWhatWasPasted) {
    Signer log = Signer::generate("log.example", KeyType::note);
    const std::string token = receiptToken(log, entry).value();
    // The service's own reply text, so a change in its wording or layout that hides the token from
    // the finder fails here.
    const std::string reply = zorvik::acceptedText(entry.digest, 1234, entry.receivedUs,
                                                   "https://zgloszenia.zorvik.example/rejestr/", token);
    std::string crlf;
    for (char c : reply) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // One line break inside a token is bridged (70 letters and 74 make 144), but a blank line ends
    // it: the last row gives the first 60 letters only. The finder thus returns pieces too, and
    // whether a token is whole is for parseReceiptToken to tell.
    const struct {
        std::string pasted;
        std::string want;
    } cases[] = {
        {.pasted = token, .want = token},
        {.pasted = "  " + token.substr(0, 70) + "\n" + token.substr(70) + "\n", .want = token},
        {.pasted = "OK! Odpowiedź serwera: " + reply + "\n", .want = token},
        {.pasted = crlf, .want = token},
        {.pasted = "pokwitowanie:\n" + token + "\nrejestr: x", .want = token},
        {.pasted = "pokwitowanie: " + token.substr(0, 60) + "\n\n" + token.substr(60),
         .want = token.substr(0, 60)},
    };
    for (const auto& each : cases) EXPECT_EQ(receiptTokenIn(each.pasted), each.want) << each.pasted;
    // Repeats are kept: the same reply pasted twice gives its token twice.
    EXPECT_EQ(receiptTokensIn("OK! " + reply + "\n" + reply + "\n"),
              (std::vector<std::string>{token, token}));
    // Without any label, the blank line is what parts the two tokens.
    EXPECT_EQ(receiptTokensIn(token + "\n\n" + token + "\n"), (std::vector<std::string>{token, token}));
}

}  // namespace
