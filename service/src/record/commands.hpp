// The record's commands for people, each a whole run: what it prints, and its exit status (0 good,
// 1 the record or a witness's view of it is wrong, 2 the command could not do its work).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record/note.hpp"

namespace zorvik::record {

// Writes a new signing key as `path` (readable by its owner only; an existing file is never
// replaced) and prints its verifier key; with a `recordDir`, writes that as its `key` too.
int makeKey(const std::string& name, KeyType type, const std::string& path, const std::string& recordDir,
            std::ostream& out, std::ostream& err);

struct VerifyOptions {
    std::string where;                        // a directory or an http(s) address
    std::string logKey;                       // the log's verifier key; empty: the record's own `key`
    std::vector<std::string> witnessKeys;     // empty: the record's own `witnesses`
    std::vector<std::string> oldCheckpoints;  // files of checkpoints seen before
    std::vector<std::string> receipts;        // each a receipt's token or the reply that holds it
};
// Every entry, tile and checkpoint against the signed root, and each older checkpoint against the tree;
// then each receipt: valid and in the record, valid and missing past the merge delay, or not valid
// (1 for either of the last two, and for one still within its merge delay).
int verifyRecord(const VerifyOptions& options, std::ostream& out, std::ostream& err);

// Keeps in `recordDir`'s checkpoints/ each cosignature the witnesses published (folders or
// addresses) that is by a witness of the record's `witnesses` file and of this record's tree.
int collectCosignatures(const std::string& recordDir, const std::vector<std::string>& sources,
                        std::ostream& out, std::ostream& err);

struct WitnessOptions {
    std::string where;
    std::string witnessKey;  // the witness's signing key's file
    std::string state;       // the last checkpoint it cosigned
    std::string logKey;      // the log's verifier key, got from the organisers beforehand
    std::string out;         // a record directory to add the cosigned checkpoint to; may be empty
};
int witness(const WitnessOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zorvik::record
