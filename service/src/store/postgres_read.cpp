// The organisers' reads on PostgreSQL: one digest's submissions, or every submission one row at a
// time, each wait bounded by readLimit.
#include "store/postgres_store.hpp"

namespace zorvik::postgres {
namespace {

Record readRecord(const PGresult* result, int row) {
    Record record;
    record.receipt = integerAt(result, row, 0);
    record.receivedUs = integerAt(result, row, 1);
    record.digest = PQgetvalue(result, row, 2);
    record.address = PQgetvalue(result, row, 3);
    return record;
}

}  // namespace

std::vector<Record> PostgresStore::find(const std::string& digest) {
    connectUnlessUsable();
    Result result = connection_.run(
        "SELECT receipt, received_us, sha256, address FROM submissions WHERE sha256 = $1 ORDER BY receipt",
        {digest.c_str()}, Clock::now() + readLimit);
    std::vector<Record> records;
    for (int row = 0; row < PQntuples(result.get()); ++row) records.push_back(readRecord(result.get(), row));
    return records;
}

void PostgresStore::each(const std::function<void(const Record&)>& visit) {
    connectUnlessUsable();
    connection_.send("SELECT receipt, received_us, sha256, address FROM submissions ORDER BY receipt", {},
                     Clock::now() + readLimit);
    connection_.singleRows();  // the whole table need not fit in memory
    std::string failure;
    // The deadline is for the server's next row, not for the whole table.
    while (PGresult* raw = connection_.nextResult(Clock::now() + readLimit)) {
        Result result(raw, &PQclear);
        ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_SINGLE_TUPLE) {
            if (failure.empty()) visit(readRecord(raw, 0));
        } else if (status != PGRES_TUPLES_OK) {
            failure = PQresultErrorMessage(raw);
        }
    }
    if (!failure.empty()) throw StoreError("postgresql: " + trimmed(failure));
}

}  // namespace zorvik::postgres
