// A receipt: the log's signature, given with each 200, over the entry exactly as the record will
// hold it, so that a contestant holds the organisers' word before the record does. Pure: the text
// that is signed, the token a contestant copies, and the verdict on one; no clock, file or socket.
//
// The signed text is a C2SP signed note of two lines:
//   "zorvik-receipt/v1 <origin>\n" "<the entry line, as record/entry.hpp makes it>"
// signed by the key that signs the checkpoints, under that key's name (the log's origin).
//
// The token carries the entry and the signature in 108 bytes, base64url without padding (144
// characters): receipt number (5 bytes, big-endian), arrival in µs since 1970 (7 bytes), the digest
// (32 bytes), the Ed25519 signature (64 bytes). The note is rebuilt from it and the log's key, so
// the token alone is enough to check it against the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/entry.hpp"
#include "record/note.hpp"

namespace zorvik::record {

// The longest a 200's entry may take to reach the record, counted from its arrival time (the time
// in the entry): only after this does a missing entry prove the organisers signed it and did not
// record it. Why 60 s holds: a 200 is sent once its row is committed, at most Batcher::answerLimit
// (24 s) after arrival; the recorder gives it a leaf within a round (1 s) and signs at once, so it
// is usually in within 2 s and always within the 10 s that docs/record.md promises while the database
// has a primary. A failover stops leaves until the standby is promoted: 10.2–12.3 s with the shipped
// pg-auto-failover.conf, the entry in 13–15 s after its answer in the failover test. So at worst
// 24 + 15 s, plus a few seconds of publishing: 60 s leaves about 20 s over. (pg_auto_failover's
// own defaults promote after up to 57 s and would not fit; the package does not use them.)
inline constexpr std::int64_t maxMergeDelaySeconds = 60;

// A checkpoint's body is "<origin>\n<decimal size>\n<base64 hash>\n". A receipt's first line is
// its origin behind a prefix, so it is never the log's own origin line, and its second line holds
// blanks, so it never parses as a size: no checkpoint verifier takes a receipt for a checkpoint,
// and no receipt is a signature on a tree.
inline constexpr std::string_view receiptPrefix = "zorvik-receipt/v1 ";

struct Receipt {
    Entry entry;
    std::string signature;  // 64 bytes, Ed25519 over receiptBody
};

std::string receiptBody(std::string_view origin, const Entry& entry);
// The token of a receipt signed now; nothing for an entry the token cannot carry (a receipt number
// past 2^40 or a time before 1970).
std::optional<std::string> receiptToken(const Signer& signer, const Entry& entry);
std::optional<Receipt> parseReceiptToken(std::string_view token);
// The whole signed note, for any signed-note implementation to check.
std::string receiptNote(const Verifier& log, const Receipt& receipt);
bool verifyReceipt(const Verifier& log, const Receipt& receipt);

// The token from what a contestant pasted: the token alone (its line breaks, if any, dropped) or the
// reply, in which it follows "pokwitowanie: " and runs over the lines that hold only its letters.
std::string receiptTokenIn(std::string_view pasted);
// Each receipt in a file of them: one per "pokwitowanie:" or, without any, one per non-empty line.
std::vector<std::string> receiptTokensIn(std::string_view text);

}  // namespace zorvik::record
