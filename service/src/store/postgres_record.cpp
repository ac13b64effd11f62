// The record's leaves on PostgreSQL. Several services may share the database (two machines): an
// advisory lock held for the transaction numbers their leaves as one sequence.
//
// Why every round writes (record_state.round_us): a leaf is a promise only once the synchronous
// standby has it, and a row another session committed is visible here before its standby has
// confirmed it. A transaction of our own that writes, and whose COMMIT returns, was replicated after
// everything it saw; so the state it returns covers nothing that a failover could take back.
#include "store/postgres_store.hpp"

namespace zorvik::postgres {
namespace {

constexpr auto recordLimit = std::chrono::seconds(10);
constexpr const char* lockRecord = "SELECT pg_advisory_xact_lock(4242002)";

}  // namespace

// Only what is missing is made: a statement that changes nothing must not write either, since a
// write's COMMIT waits for the synchronous standby, and the service must start without one.
void PostgresStore::createRecord(Clock::time_point deadline) {
    Result column = connection_.run(
        "SELECT count(*) FROM pg_attribute WHERE attrelid = 'submissions'::regclass AND attname = 'leaf'"
        " AND NOT attisdropped",
        {}, deadline);
    if (integerAt(column.get(), 0, 0) == 0)
        connection_.run("ALTER TABLE submissions ADD COLUMN IF NOT EXISTS leaf BIGINT", {}, deadline);
    connection_.run(
        "CREATE UNIQUE INDEX IF NOT EXISTS submissions_by_leaf ON submissions (leaf) WHERE leaf IS NOT NULL",
        {}, deadline);
    connection_.run(
        "CREATE INDEX IF NOT EXISTS submissions_without_leaf ON submissions (receipt) WHERE leaf IS NULL", {},
        deadline);
    connection_.run(
        "CREATE TABLE IF NOT EXISTS record_state ("
        " id INT PRIMARY KEY CHECK (id = 1),"
        " closed_size BIGINT,"
        " round_us BIGINT NOT NULL)",
        {}, deadline);
}

RecordState PostgresStore::readRecordState(Clock::time_point deadline) {
    Result state = connection_.run(
        "SELECT COALESCE((SELECT leaf + 1 FROM submissions WHERE leaf IS NOT NULL ORDER BY leaf DESC LIMIT "
        "1), 0),"
        " EXISTS (SELECT 1 FROM record_state WHERE closed_size IS NOT NULL),"
        " (SELECT count(*) FROM submissions WHERE leaf IS NULL)",
        {}, deadline);
    return {.size = integerAt(state.get(), 0, 0),
            .closed = std::string_view(PQgetvalue(state.get(), 0, 1)) == "t",
            .waiting = integerAt(state.get(), 0, 2)};
}

// The transaction: the lock, the state, the leaves given, the round written, COMMIT. Its COMMIT left
// without an answer leaves the leaves given or not: the next round reads which.
template <typename Work>
RecordState PostgresStore::inRecordTransaction(Work work) {
    const auto deadline = Clock::now() + recordLimit;
    try {
        connectUnlessUsable(deadline);
        connection_.run("BEGIN", {}, deadline);
        connection_.run(lockRecord, {}, deadline);
        RecordState state = readRecordState(deadline);
        work(state, deadline);
        const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
        connection_.run(
            "INSERT INTO record_state (id, round_us) VALUES (1, $1::bigint)"
            " ON CONFLICT (id) DO UPDATE SET round_us = EXCLUDED.round_us",
            {now.c_str()}, deadline);
        Result committed = connection_.run("SET LOCAL statement_timeout = 0; COMMIT", {}, deadline);
        if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT")
            throw StoreError("postgresql: the record's transaction was rolled back");
        return state;
    } catch (const StoreError&) {
        connection_.drop();
        throw;
    }
}

RecordState PostgresStore::integrate(std::size_t limit, std::int64_t untilUs) {
    return inRecordTransaction([&](RecordState& state, Clock::time_point deadline) {
        if (state.closed || state.waiting == 0) return;
        const std::string until = std::to_string(untilUs), most = std::to_string(limit),
                          first = std::to_string(state.size);
        Result given = connection_.run(
            "WITH pick AS (SELECT receipt, row_number() OVER (ORDER BY receipt) AS n FROM submissions"
            "  WHERE leaf IS NULL AND received_us <= $1::bigint ORDER BY receipt LIMIT $2::bigint)"
            " UPDATE submissions SET leaf = $3::bigint + pick.n - 1 FROM pick"
            " WHERE submissions.receipt = pick.receipt",
            {until.c_str(), most.c_str(), first.c_str()}, deadline);
        const std::int64_t count = std::stoll(PQcmdTuples(given.get()));
        state.size += count;
        state.waiting -= count;
    });
}

bool PostgresStore::closeRecord(std::int64_t size) {
    bool closed = false;
    inRecordTransaction([&](RecordState& state, Clock::time_point deadline) {
        if (state.closed || state.size != size) return;
        const std::string text = std::to_string(size);
        connection_.run(
            "INSERT INTO record_state (id, closed_size, round_us) VALUES (1, $1::bigint, 0)"
            " ON CONFLICT (id) DO UPDATE SET closed_size = EXCLUDED.closed_size",
            {text.c_str()}, deadline);
        closed = true;
    });
    return closed;
}

RecordState PostgresStore::recordState() {
    connectUnlessUsable();
    try {
        Result table =
            connection_.run("SELECT to_regclass('record_state') IS NOT NULL", {}, Clock::now() + readLimit);
        if (std::string_view(PQgetvalue(table.get(), 0, 0)) != "t")
            throw StoreError(describe_ + " holds no record");
        return readRecordState(Clock::now() + readLimit);
    } catch (const StoreError&) {
        connection_.drop();
        throw;
    }
}

void PostgresStore::leaves(std::int64_t from, std::int64_t to,
                           const std::function<void(const Leaf&)>& visit) {
    connectUnlessUsable();
    const std::string first = std::to_string(from), end = std::to_string(to);
    Result rows = connection_.run(
        "SELECT leaf, receipt, received_us, sha256 FROM submissions WHERE leaf >= $1::bigint AND leaf < "
        "$2::bigint"
        " ORDER BY leaf",
        {first.c_str(), end.c_str()}, Clock::now() + readLimit);
    std::int64_t next = from;
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        Leaf leaf{.index = integerAt(rows.get(), row, 0),
                  .receipt = integerAt(rows.get(), row, 1),
                  .receivedUs = integerAt(rows.get(), row, 2),
                  .digest = PQgetvalue(rows.get(), row, 3)};
        if (leaf.index != next++) throw StoreError(describe_ + ": the record's leaves have a gap");
        visit(leaf);
    }
    if (next != to) throw StoreError(describe_ + ": the record ends before leaf " + std::to_string(to));
}

}  // namespace zorvik::postgres
