// A batch whose COMMIT had no answer is stored or not, and nobody has said which. Its receipts were
// taken before the INSERT, so looking them up tells, once that answer is final: on another server (a
// standby promoted since), at once, since nothing more of the old primary reaches it; on the same
// server, only once the session that sent COMMIT has ended, since until then its transaction may
// still commit (one waiting for a synchronous standby is invisible to others until the wait ends).
// What is looked for is the batch's rows whole, not their receipts alone: a standby promoted since
// goes on with the sequence from the last of it that reached it, which may be before the batch's
// numbers, and hands them out again to other submissions.
// Found is not yet durable: a session ended while its COMMIT waited for the standby (terminated, a
// fast shutdown) leaves the commit on the primary alone, visible there and gone should that primary
// be rewound after a failover. So the lookup is a transaction of our own that writes (it locks the
// rows it finds), and counts only once its COMMIT returns: the standby then has everything before
// it, the batch included.
// The lookups go on, on connections made anew as needed, until the senders' answerBy.
#include <algorithm>
#include <thread>

#include "log.hpp"
#include "store/postgres_store.hpp"

namespace zorvik::postgres {
namespace {

// How often a batch in doubt looks again whether the session that sent its COMMIT has ended.
constexpr auto settlePause = std::chrono::milliseconds(100);

}  // namespace

// Returns the receipts if the batch is stored, throws StoreError if it is not, OutcomeUnknown if that
// cannot be known by answerBy.
std::vector<std::int64_t> PostgresStore::settle(const std::vector<Submission>& batch,
                                                const std::vector<std::int64_t>& receipts,
                                                const std::string& server, const std::string& backend,
                                                const std::string& failure, Deadline answerBy) {
    const std::string named =
        "receipts " + std::to_string(receipts.front()) + "-" + std::to_string(receipts.back());
    logLine({{"event", "batch_in_doubt"},
             {"first_receipt", receipts.front()},
             {"last_receipt", receipts.back()},
             {"message", std::string_view(failure)}});
    const BatchArrays rows = batchArrays(batch, receipts);
    std::string lastFailure = failure;
    std::optional<std::int64_t> stored;
    while (Clock::now() < answerBy) {
        try {
            stored = countStored(rows, server, backend, answerBy);
            if (stored) break;
        } catch (const StoreError& error) {
            connection_.drop();
            lastFailure = error.what();
        }
        // Neither a session that goes on nor a host that refuses at once is asked in a tight loop.
        std::this_thread::sleep_for(std::min<Clock::duration>(settlePause, answerBy - Clock::now()));
    }
    if (!stored)
        throw OutcomeUnknown(failure + " during COMMIT, then " + lastFailure + ": " + named +
                             " may be stored; their senders are told that it is not known");
    logLine({{"event", "batch_settled"},
             {"first_receipt", receipts.front()},
             {"last_receipt", receipts.back()},
             {"stored", *stored}});
    if (*stored == static_cast<std::int64_t>(receipts.size())) return receipts;
    if (*stored == 0) throw StoreError(failure + " during COMMIT: " + named + " were not stored");
    throw StoreError(failure + " during COMMIT: only " + std::to_string(*stored) + " of " + named +
                     " are stored");
}

// How many of the batch's rows are stored, once that is final and durable; nothing while the session that
// sent COMMIT (process `backend` on `server`) goes on.
std::optional<std::int64_t> PostgresStore::countStored(const BatchArrays& rows, const std::string& server,
                                                       const std::string& backend, Deadline answerBy) {
    connectUnlessUsable(answerBy);
    if (connection_.server() == server) {
        Result alive = connection_.run("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                                       {backend.c_str()}, answerBy);
        if (integerAt(alive.get(), 0, 0) != 0) return std::nullopt;
    }
    connection_.run("BEGIN", {}, answerBy);
    // Locking the rows found writes a record of it, so that the COMMIT waits for the standby like any
    // other that writes (an id alone would not: nothing of it is in the log to wait for). None found
    // needs no standby: that is final once the session has ended.
    Result found = connection_.run(
        "SELECT count(*) FROM (SELECT FROM submissions WHERE (receipt, received_us, sha256, address) IN "
        "(SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::text[])) FOR KEY SHARE) AS found",
        {rows.receipts.c_str(), rows.times.c_str(), rows.digests.c_str(), rows.addresses.c_str()}, answerBy);
    const std::int64_t count = integerAt(found.get(), 0, 0);
    // As the batch's own COMMIT: a cancelled wait for the standby would return as if it had it.
    Result committed = connection_.run("SET LOCAL statement_timeout = 0; COMMIT", {}, answerBy);
    if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT")
        throw StoreError("postgresql: the lookup's transaction was rolled back");
    return count;
}

}  // namespace zorvik::postgres
