#include <libpq-fe.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "store.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string readPassword(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw StoreError("postgresql: cannot read the password file " + path);
    std::string password;
    std::getline(file, password);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    return password;
}

// A text[] literal; digests and addresses are plain, but quote them all the same.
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

Record readRecord(const PGresult* result, int row) {
    Record record;
    record.receipt = std::stoll(PQgetvalue(result, row, 0));
    record.receivedUs = std::stoll(PQgetvalue(result, row, 1));
    record.digest = PQgetvalue(result, row, 2);
    record.address = PQgetvalue(result, row, 3);
    return record;
}

class PostgresStore final : public Store {
  public:
    PostgresStore(const std::string& address, const std::string& passwordFile) {
        std::string password = passwordFile.empty() ? "" : readPassword(passwordFile);
        // The address goes in as dbname so that libpq expands it; a password from the file overrides
        // one in PGPASSWORD. Neither ever leaves this function. A 200 promises that the submission is
        // on disk, so every session asks for commits that are flushed before they return, whatever
        // the cluster's default; being part of the connection, it holds for PQreset's new one too.
        // Notices ("already exists, skipping" and the like) would land on the organisers' terminal.
        // (An `options` in the address itself would be overridden by this one.)
        const char* keywords[] = {"dbname", "application_name", "options",
                                  passwordFile.empty() ? nullptr : "password", nullptr};
        const char* values[] = {address.c_str(), "zorvik-service",
                                "-c synchronous_commit=on -c client_min_messages=warning", password.c_str(),
                                nullptr};
        connection_ = PQconnectdbParams(keywords, values, 1);
        std::fill(password.begin(), password.end(), '\0');
        if (PQstatus(connection_) != CONNECTION_OK) {
            std::string message = PQerrorMessage(connection_);
            PQfinish(connection_);
            throw StoreError("postgresql: cannot connect: " + trimmed(message));
        }
        describe_ = std::string("postgresql database ") + PQdb(connection_);
        // Several instances may start together; the lock keeps them from creating the table twice.
        command("SELECT pg_advisory_lock(4242001)");
        command(
            "CREATE TABLE IF NOT EXISTS submissions ("
            " receipt BIGSERIAL PRIMARY KEY,"
            " received_us BIGINT NOT NULL,"
            " sha256 TEXT NOT NULL,"
            " address TEXT NOT NULL)");
        command("CREATE INDEX IF NOT EXISTS submissions_by_sha256 ON submissions (sha256)");
        command("SELECT pg_advisory_unlock(4242001)");
    }

    ~PostgresStore() override { PQfinish(connection_); }

    std::vector<std::int64_t> append(const std::vector<Submission>& batch) override {
        if (PQstatus(connection_) != CONNECTION_OK) PQreset(connection_);
        // Numbers first, from the sequence: they are never handed out twice, whatever happens next.
        std::string count = std::to_string(batch.size());
        Result numbers = query(
            "SELECT nextval(pg_get_serial_sequence('submissions', 'receipt')) FROM generate_series(1, "
            "$1::int)",
            {count.c_str()});
        std::vector<std::int64_t> receipts, times;
        std::vector<std::string> digests, addresses;
        for (int row = 0; row < PQntuples(numbers.get()); ++row)
            receipts.push_back(std::stoll(PQgetvalue(numbers.get(), row, 0)));
        std::sort(receipts.begin(), receipts.end());
        if (receipts.size() != batch.size())
            throw StoreError("postgresql: the sequence gave too few numbers");
        for (const Submission& submission : batch) {
            times.push_back(submission.receivedUs);
            digests.push_back(submission.digest);
            addresses.push_back(submission.address);
        }
        std::string receiptArray = arrayLiteral(receipts), timeArray = arrayLiteral(times),
                    digestArray = arrayLiteral(digests), addressArray = arrayLiteral(addresses);
        // One statement is one transaction; it returns once the commit is flushed (synchronous_commit).
        query(
            "INSERT INTO submissions (receipt, received_us, sha256, address) "
            "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::text[])",
            {receiptArray.c_str(), timeArray.c_str(), digestArray.c_str(), addressArray.c_str()});
        return receipts;
    }

    std::vector<Record> find(const std::string& digest) override {
        Result result = query(
            "SELECT receipt, received_us, sha256, address FROM submissions WHERE sha256 = $1 ORDER BY "
            "receipt",
            {digest.c_str()});
        std::vector<Record> records;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            records.push_back(readRecord(result.get(), row));
        return records;
    }

    void each(const std::function<void(const Record&)>& visit) override {
        if (!PQsendQuery(connection_,
                         "SELECT receipt, received_us, sha256, address FROM submissions ORDER BY receipt"))
            throw StoreError("postgresql: " + trimmed(PQerrorMessage(connection_)));
        PQsetSingleRowMode(connection_);  // the whole table need not fit in memory
        std::string failure;
        while (PGresult* raw = PQgetResult(connection_)) {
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

    std::string describe() const override { return describe_; }

  private:
    static std::string trimmed(std::string_view message) { return std::string(common::trim(message, " \n")); }

    Result query(const char* sql, std::vector<const char*> parameters) {
        Result result(PQexecParams(connection_, sql, static_cast<int>(parameters.size()), nullptr,
                                   parameters.data(), nullptr, nullptr, 0),
                      &PQclear);
        ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            throw StoreError("postgresql: " + trimmed(PQerrorMessage(connection_)));
        return result;
    }

    void command(const char* sql) { query(sql, {}); }

    PGconn* connection_ = nullptr;
    std::string describe_;
};

}  // namespace

std::unique_ptr<Store> openPostgres(const std::string& address, const std::string& passwordFile) {
    return std::make_unique<PostgresStore>(address, passwordFile);
}

}  // namespace zorvik
