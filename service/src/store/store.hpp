// Where submissions are kept. The writer appends whole batches; the organisers' commands read.
// Only `serve` opens a store to write, and only it creates the table: the organisers' commands open
// it read-only and create nothing, so that a mistyped path is an error instead of an empty store
// that finds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"

namespace zorvik {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A batch that may be stored and may not, and which could not be found out in time (a COMMIT left
// without an answer): its senders may be told neither.
struct OutcomeUnknown : StoreError {
    using StoreError::StoreError;
};

struct Submission {
    std::int64_t receivedUs = 0;  // UTC, µs since 1970
    std::string digest;           // 64 lowercase hex digits
    std::string address;
};

struct Record : Submission {
    std::int64_t receipt = 0;
};

// A stored submission's place in the public record: what an entry says, and its leaf.
struct Leaf {
    std::int64_t index = 0;
    std::int64_t receipt = 0;
    std::int64_t receivedUs = 0;
    std::string digest;
};

// How far the record has come: its leaves run 0..size-1; once closed it never grows again.
struct RecordState {
    std::int64_t size = 0;
    bool closed = false;
    std::int64_t waiting = 0;  // stored submissions without a leaf
};

enum class Access {
    ReadWrite,  // the service: creates the table and its index when they are missing
    ReadOnly,   // the organisers' commands: the file and the table must exist; nothing is written
};

class Store {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~Store() = default;
    // Stores the batch in one transaction and returns once it is durable, with a receipt number for
    // each submission in order. Throws StoreError, in which case none of them is stored, or its
    // OutcomeUnknown, in which case any of them may be. Returns or throws within a bounded time,
    // whatever the database does, and by `answerBy`, when the senders must have their answer. (On
    // PostgreSQL, a COMMIT left without an answer is settled by looking its receipts up until
    // `answerBy`; only if that stays impossible is OutcomeUnknown thrown, naming the receipts.)
    virtual std::vector<std::int64_t> append(const std::vector<Submission>& batch, Deadline answerBy) = 0;
    // Every submission of the digest, by receipt.
    virtual std::vector<Record> find(const std::string& digest) = 0;
    // Every submission, by receipt.
    virtual void each(const std::function<void(const Record&)>& visit) = 0;
    // The record (record/recorder.hpp). Gives the next leaves, in receipt order, to at most `limit`
    // stored submissions received by `untilUs` that have none, and returns the state after; the
    // leaves are durable (on PostgreSQL, replicated) when it returns, so that a checkpoint signed
    // afterwards can never be taken back. Several services on one database number one sequence of
    // leaves between them. Nothing is given a leaf once the record is closed.
    virtual RecordState integrate(std::size_t limit, std::int64_t untilUs) {
        (void)limit, (void)untilUs;
        throw StoreError(describe() + " keeps no record");
    }
    // Closes the record at `size`, which must be its size; false when it has grown meanwhile.
    virtual bool closeRecord(std::int64_t size) {
        (void)size;
        throw StoreError(describe() + " keeps no record");
    }
    virtual RecordState recordState() { throw StoreError(describe() + " keeps no record"); }
    // The leaves from..to-1, in order.
    virtual void leaves(std::int64_t from, std::int64_t to, const std::function<void(const Leaf&)>& visit) {
        (void)from, (void)to, (void)visit;
        throw StoreError(describe() + " keeps no record");
    }
    // What kind of store this is, for the log (never a connection string).
    virtual std::string describe() const = 0;
};

// Each throws StoreError naming the file or the database when it cannot be opened as asked.
// giveLeaves: each stored row takes the record's next leaf in its own transaction (the service with a
// record on SQLite, where one writer owns the file); the recorder gives the rest.
std::unique_ptr<Store> openSqlite(const std::string& path, Access access = Access::ReadWrite,
                                  bool giveLeaves = false);
std::unique_ptr<Store> openPostgres(const std::string& address, const std::string& passwordFile,
                                    Access access = Access::ReadWrite);
std::unique_ptr<Store> openStore(const Settings& settings, Access access = Access::ReadWrite);

}  // namespace zorvik
