// The PostgreSQL store, private to its sources: store_postgres.cpp opens it (and creates the table),
// postgres_append.cpp writes a batch, postgres_settle.cpp settles a batch left in doubt,
// postgres_read.cpp reads for the organisers' commands. The connection and its deadlines are in
// postgres_connection.hpp.
//
// Invariants:
// - Whatever fails drops the connection, which the next call makes anew (postgres_connection.hpp).
// - A batch is written as nextval (outside the transaction), BEGIN, INSERT, COMMIT. A connection
//   dropped before COMMIT was sent is rolled back by the server, also when the server reads the
//   statements only later (a stopped process resumed). Only a COMMIT sent without a success answer
//   leaves the outcome unknown: the batch is then settled by looking its receipts up (settle()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres_connection.hpp"
#include "store/store.hpp"

namespace zorvik::postgres {

// The bounds of the writer's waits. A batch, from connecting to COMMIT's answer, takes at most
// appendLimit; settling one whose COMMIT had no answer may take until its senders' answerBy.
constexpr auto appendLimit = std::chrono::seconds(10);
// The organisers' commands wait longer, but not for ever: a lookup, or the next row of a listing.
constexpr auto readLimit = std::chrono::seconds(30);

// A text[] literal, and a bigint[] one.
std::string arrayLiteral(const std::vector<std::string>& items);
std::string arrayLiteral(const std::vector<std::int64_t>& items);

// A batch's rows as the INSERT gives them, and the lookup of a batch in doubt looks for them: one
// array literal a column.
struct BatchArrays {
    std::string receipts, times, digests, addresses;
};
BatchArrays batchArrays(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts);

class PostgresStore final : public Store {
  public:
    PostgresStore(const std::string& address, const std::string& passwordFile, Access access);

    std::vector<std::int64_t> append(const std::vector<Submission>& batch, Deadline answerBy) override;
    std::vector<Record> find(const std::string& digest) override;
    void each(const std::function<void(const Record&)>& visit) override;
    std::string describe() const override { return describe_; }

    // postgres_record.cpp
    RecordState integrate(std::size_t limit, std::int64_t untilUs) override;
    bool closeRecord(std::int64_t size) override;
    RecordState recordState() override;
    void leaves(std::int64_t from, std::int64_t to, const std::function<void(const Leaf&)>& visit) override;

  private:
    void createTable(Clock::time_point deadline);
    void createRecord(Clock::time_point deadline);
    RecordState readRecordState(Clock::time_point deadline);
    template <typename Work>
    RecordState inRecordTransaction(Work work);
    // An idle connection that is still usable is kept; otherwise one is made within connectLimit, and
    // by `by` at the latest.
    void connectUnlessUsable(Clock::time_point by = Clock::time_point::max()) {
        if (!connection_.idleUsable()) connection_.connect(std::min(by, Clock::now() + connectLimit));
    }

    // postgres_append.cpp
    std::vector<std::int64_t> write(const std::vector<Submission>& batch, Clock::time_point deadline,
                                    Deadline answerBy);
    std::vector<std::int64_t> takeReceipts(std::size_t count, Clock::time_point deadline);
    void insert(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts,
                Clock::time_point deadline);

    // postgres_settle.cpp
    std::vector<std::int64_t> settle(const std::vector<Submission>& batch,
                                     const std::vector<std::int64_t>& receipts, const std::string& server,
                                     const std::string& backend, const std::string& failure,
                                     Deadline answerBy);
    std::optional<std::int64_t> countStored(const BatchArrays& rows, const std::string& server,
                                            const std::string& backend, Deadline answerBy);

    Connection connection_;
    std::string describe_;
};

}  // namespace zorvik::postgres
