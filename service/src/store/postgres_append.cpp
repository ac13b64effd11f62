// The writer's batch on PostgreSQL: receipts from the sequence, then one transaction that inserts
// the whole batch, within appendLimit and the senders' answerBy. A COMMIT without a success answer is
// handed to settle() (postgres_settle.cpp), which alone may still report the batch as stored.
#include <algorithm>

#include "store/postgres_store.hpp"

namespace zorvik::postgres {

// Digests and addresses are plain, but quote them all the same.
std::string arrayLiteral(const std::vector<std::string>& items) {
    std::string literal = "{";
    for (const std::string& item : items) {
        if (literal.size() > 1) literal += ',';
        literal += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

std::string arrayLiteral(const std::vector<std::int64_t>& items) {
    std::string literal = "{";
    for (std::int64_t item : items) {
        if (literal.size() > 1) literal += ',';
        literal += std::to_string(item);
    }
    return literal + "}";
}

std::vector<std::int64_t> PostgresStore::append(const std::vector<Submission>& batch, Deadline answerBy) {
    const auto deadline = std::min(answerBy, Clock::now() + appendLimit);
    try {
        connectUnlessUsable(deadline);
        return write(batch, deadline, answerBy);
    } catch (const StoreError&) {
        connection_.drop();  // in an unknown state: the next batch starts on a new one
        throw;
    }
}

std::vector<std::int64_t> PostgresStore::write(const std::vector<Submission>& batch,
                                               Clock::time_point deadline, Deadline answerBy) {
    std::vector<std::int64_t> receipts = takeReceipts(batch.size(), deadline);
    connection_.run("BEGIN", {}, deadline);
    insert(batch, receipts, deadline);
    const std::string server = connection_.server();
    const std::string backend = connection_.backend();
    try {
        // COMMIT returns once the commit is flushed (synchronous_commit), and on a primary with
        // a synchronous standby once the standby has it too. No statement_timeout for it: a
        // cancelled wait for the standby still commits, on the primary alone, and would be
        // answered as if the standby had it.
        Result committed = connection_.run("SET LOCAL statement_timeout = 0; COMMIT", {}, deadline);
        // A transaction that failed on the way is ended by COMMIT as if by ROLLBACK, without an error.
        if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT")
            throw StoreError("postgresql: the transaction was rolled back");
    } catch (const StoreError& error) {
        // Without an answer nobody knows; and an error answer to COMMIT is not trusted to mean
        // that nothing was stored either.
        connection_.drop();
        return settle(batch, receipts, server, backend, error.what(), answerBy);
    }
    return receipts;
}

// Numbers first, from the sequence, outside the transaction: they are never handed out twice,
// whatever happens next. In ascending order.
std::vector<std::int64_t> PostgresStore::takeReceipts(std::size_t count, Clock::time_point deadline) {
    const std::string wanted = std::to_string(count);
    Result numbers = connection_.run(
        "SELECT nextval(pg_get_serial_sequence('submissions', 'receipt')) FROM generate_series(1, $1::int)",
        {wanted.c_str()}, deadline);
    std::vector<std::int64_t> receipts;
    for (int row = 0; row < PQntuples(numbers.get()); ++row)
        receipts.push_back(integerAt(numbers.get(), row, 0));
    if (receipts.size() != count)
        throw StoreError("postgresql: the sequence gave " + std::to_string(receipts.size()) +
                         " numbers for " + wanted + " submissions");
    std::sort(receipts.begin(), receipts.end());
    return receipts;
}

BatchArrays batchArrays(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts) {
    std::vector<std::int64_t> times;
    std::vector<std::string> digests, addresses;
    for (const Submission& submission : batch) {
        times.push_back(submission.receivedUs);
        digests.push_back(submission.digest);
        addresses.push_back(submission.address);
    }
    return {.receipts = arrayLiteral(receipts),
            .times = arrayLiteral(times),
            .digests = arrayLiteral(digests),
            .addresses = arrayLiteral(addresses)};
}

void PostgresStore::insert(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts,
                           Clock::time_point deadline) {
    const BatchArrays rows = batchArrays(batch, receipts);
    Result inserted = connection_.run(
        "INSERT INTO submissions (receipt, received_us, sha256, address) "
        "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::text[])",
        {rows.receipts.c_str(), rows.times.c_str(), rows.digests.c_str(), rows.addresses.c_str()}, deadline);
    const std::string count = std::to_string(batch.size());
    if (std::string_view(PQcmdTuples(inserted.get())) != count)
        throw StoreError("postgresql: " + std::string(PQcmdTuples(inserted.get())) + " rows inserted for " +
                         count + " submissions");
}

}  // namespace zorvik::postgres
