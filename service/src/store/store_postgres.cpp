// The PostgreSQL store: opening it, and for the service, creating its table. The store's parts and
// their invariants are listed in postgres_store.hpp.
#include "store/postgres_store.hpp"

namespace zorvik {
namespace postgres {

PostgresStore::PostgresStore(const std::string& address, const std::string& passwordFile, Access access)
    : connection_(address, passwordFile, access) {
    connection_.connect(Clock::now() + connectLimit);
    describe_ = "postgresql database " + connection_.database();
    const auto deadline = Clock::now() + appendLimit;
    if (access == Access::ReadOnly) {
        Result table = connection_.run("SELECT to_regclass('submissions') IS NOT NULL", {}, deadline);
        if (std::string_view(PQgetvalue(table.get(), 0, 0)) != "t")
            throw StoreError(describe_ + " has no table submissions");
        return;
    }
    createTable(deadline);
}

void PostgresStore::createTable(Clock::time_point deadline) {
    // Several instances may start together; the lock keeps them from creating the table twice.
    connection_.run("SELECT pg_advisory_lock(4242001)", {}, deadline);
    connection_.run(
        "CREATE TABLE IF NOT EXISTS submissions ("
        " receipt BIGSERIAL PRIMARY KEY,"
        " received_us BIGINT NOT NULL,"
        " sha256 TEXT NOT NULL,"
        " address TEXT NOT NULL)",
        {}, deadline);
    connection_.run("CREATE INDEX IF NOT EXISTS submissions_by_sha256 ON submissions (sha256)", {}, deadline);
    createRecord(deadline);
    connection_.run("SELECT pg_advisory_unlock(4242001)", {}, deadline);
}

}  // namespace postgres

std::unique_ptr<Store> openPostgres(const std::string& address, const std::string& passwordFile,
                                    Access access) {
    return std::make_unique<postgres::PostgresStore>(address, passwordFile, access);
}

}  // namespace zorvik
