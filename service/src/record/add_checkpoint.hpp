// The rules of C2SP tlog-witness's `add-checkpoint`, apart from sockets and files: the request body
// read, the consistency proof checked (RFC 6962 §2.1.2, verified as RFC 9162 §2.1.4.2 does), and the
// answer decided from the log's keys and the last checkpoint this witness cosigned for that log.
// Nothing here touches the disk or the clock, so every rule can be tried on made-up bytes; the server
// (witness_server.cpp) only reads, locks, persists and signs around these two calls.
//
// The decision comes in two steps because only the first can be made without the witness's state:
// `screenAddCheckpoint` (syntax, origin, signature, old size against the checkpoint's) runs outside
// the lock, `judgeAddCheckpoint` (against the last cosigned checkpoint) inside it, and whatever it
// decides is written before the lock is let go.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/note.hpp"

namespace zorvik::record {

inline constexpr std::size_t maxProofLines = 63;
// A checkpoint note with extension lines and a few dozen signatures; no log needs more.
inline constexpr std::size_t maxCheckpointNoteBytes = 16384;
// "old <20 digits>\n", 63 proof lines of 44 characters and their line ends, the empty line and the
// note, with room to spare: a body one proof line too long is still read, and refused as such.
inline constexpr std::size_t maxAddCheckpointBytes = 24576;

// The trusted keys of each log, by origin (a log may sign with several, as during a key rotation).
using LogKeys = std::map<std::string, std::vector<Verifier>, std::less<>>;

// Lines of a C2SP tlog-policy file: `log <vkey> [<url>]` adds the key for the origin that is its name;
// blank lines, `#` comments and the other kinds of line (`witness`, `group`, `quorum`) are left alone.
// Nothing when a `log` line's key is not an Ed25519 note key; `failure` then says which line.
std::optional<LogKeys> parseLogPolicy(std::string_view text, std::string& failure);

struct AddCheckpointRequest {
    std::int64_t oldSize = 0;
    std::vector<Hash> proof;
    Note note;              // the checkpoint note as sent, every signature on it
    Checkpoint checkpoint;  // its first three lines
};
// Nothing when the body is not `old <size>\n`, at most 63 proof lines, an empty line and a checkpoint.
std::optional<AddCheckpointRequest> parseAddCheckpoint(std::string_view body);

// Whether `proof` shows the tree of `oldSize` with `oldRoot` a prefix of the one of `newSize` with
// `newRoot`. Sizes equal: the proof is empty and the roots are the same. Old size 0: the proof is
// empty (any tree holds the empty one).
bool verifyConsistency(std::int64_t oldSize, const Hash& oldRoot, std::int64_t newSize, const Hash& newRoot,
                       std::span<const Hash> proof);

inline constexpr std::string_view sizeType = "text/x.tlog.size";

struct WitnessAnswer {
    int status = 200;
    std::string body;           // for 200 left to the server: the cosignature line
    std::string contentType;    // empty: text/plain
    bool keepEvidence = false;  // the offered checkpoint contradicts the one cosigned before
};

// Syntax (400), origin (404), the log's signature (403), and the old size against the checkpoint's
// (400): either the answer, or the request to judge against the state.
std::variant<WitnessAnswer, AddCheckpointRequest> screenAddCheckpoint(std::string_view body,
                                                                      const LogKeys& logs);

// Against the last checkpoint cosigned for the request's origin (nothing: never one): 409 with the
// size cosigned, 422 for a proof that fails or a checkpoint that cannot be, or 200 when this one may
// be cosigned and become the last.
WitnessAnswer judgeAddCheckpoint(const AddCheckpointRequest& request,
                                 const std::optional<Checkpoint>& cosigned);

// The note to keep as the last cosigned and its answer's line: the log's verified signatures and the
// witness's cosignature at `timestamp`.
Note cosignedNote(const AddCheckpointRequest& request, const LogKeys& logs, const Signer& witness,
                  std::uint64_t timestamp);

}  // namespace zorvik::record
