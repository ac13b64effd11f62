// The PostgreSQL store. Every wait on the database has a deadline of the service's own: a database
// host that stops answering (a stopped process, a cut network) must cost the writer a few seconds and
// a 503, never hours. libpq's blocking calls have no such deadline, so everything here runs on its
// asynchronous API (connect, send, flush, read) with poll() on the connection's socket.
//
// Invariants:
// - connection_ is either null or a connection that answered its last statement. Any failure drops
//   it (PQfinish); the next batch connects anew instead of reusing a connection in an unknown state.
// - An idle connection is checked before each batch: nothing is due from the server between
//   statements, so anything readable then is the server ending the session (a restart, a crash).
// - A batch is written as nextval (outside the transaction), BEGIN, INSERT, COMMIT. A connection
//   dropped before COMMIT was sent is rolled back by the server, also when the server reads the
//   statements only later (a stopped process resumed). Only a COMMIT sent without a success answer
//   leaves the outcome unknown: the batch is then settled by looking its receipts up (settle()).
// - The organiser's address may name several hosts (a primary and its standby). libpq's own walk
//   through them cannot be bounded from outside (connect_timeout is ignored on the asynchronous
//   API), so each host is tried on its own with a share of the deadline: a host that has gone
//   silent costs its share, not the whole connection.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "log.hpp"
#include "store/store.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// The bounds of the writer's waits. A batch, from connecting to COMMIT's answer, takes at most
// appendLimit; settling one whose COMMIT had no answer may take until its senders' answerBy.
constexpr auto connectLimit = std::chrono::seconds(5);
constexpr auto appendLimit = std::chrono::seconds(10);
// The organisers' commands wait longer, but not for ever: a lookup, or the next row of a listing.
constexpr auto readLimit = std::chrono::seconds(30);

// Defaults for what the kernel can bound by itself; the organiser's address may set other values,
// as they are given before it. They fail sooner and with a clearer message than the deadlines above,
// which stay the hard bound whatever the address says: keepalives end a connection whose host has
// gone while it was idle, tcp_user_timeout one whose data stays unacknowledged. Neither helps when
// the host's kernel still acknowledges (a stopped server process), hence the deadlines. (Both are
// ignored on a Unix socket.)
constexpr const char* defaultKeywords[] = {"keepalives",       "keepalives_idle",  "keepalives_interval",
                                           "keepalives_count", "tcp_user_timeout", "application_name"};
constexpr const char* defaultValues[] = {"1", "10", "3", "3", "9000", "zorvik-service"};
// How often a batch in doubt looks again whether the session that sent its COMMIT has ended.
constexpr auto settlePause = std::chrono::milliseconds(100);
// Clocks further apart than this put arrival times out of order between instances.
constexpr std::int64_t clockToleranceUs = 1'000'000;

// Server settings every session needs, appended to any `options` of the address so that these win.
// A 200 promises that the submission is on disk, so commits are flushed before they return, whatever
// the cluster's default. statement_timeout lets the server give up on a statement stuck behind a lock
// (and roll back cleanly) before the writer's deadline drops the connection; an abandoned transaction
// of a connection the server cannot see die is rolled back after idle_in_transaction_session_timeout.
// Notices ("already exists, skipping" and the like) would land on the organisers' terminal.
constexpr const char* writerOptions =
    " -c synchronous_commit=on -c client_min_messages=warning -c statement_timeout=5000"
    " -c idle_in_transaction_session_timeout=10000";
// The organisers' commands read a whole table at their own pace (a pager), so no statement_timeout;
// the server itself refuses any write.
constexpr const char* readerOptions = " -c client_min_messages=warning -c default_transaction_read_only=on";

std::string trimmed(std::string_view message) {
    return std::string(common::trim(message, " \n"));
}

std::string readPassword(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw StoreError("postgresql: cannot read the password file " + path);
    std::string password;
    std::getline(file, password);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    return password;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// The organiser's address as one set of connection parameters per host, in the address's order.
// libpq's own rules for the lists hold: host and hostaddr name the same hosts, and one port serves
// them all.
std::vector<Parameters> parametersPerHost(const std::string& address) {
    char* failure = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(address.c_str(), &failure), &PQconninfoFree);
    if (!options) {
        std::string message = failure ? trimmed(failure) : "out of memory";
        PQfreemem(failure);
        throw StoreError("postgresql: the database address cannot be read: " + message);
    }
    Parameters common;
    std::vector<std::string> hosts, hostaddrs, ports;
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (!option->val) continue;
        std::string_view keyword = option->keyword;
        if (keyword == "host")
            hosts = splitList(option->val);
        else if (keyword == "hostaddr")
            hostaddrs = splitList(option->val);
        else if (keyword == "port")
            ports = splitList(option->val);
        else
            common.emplace_back(keyword, option->val);
    }
    const std::size_t count = std::max<std::size_t>({1, hosts.size(), hostaddrs.size()});
    auto fits = [count](const std::vector<std::string>& list) {
        return list.size() <= 1 || list.size() == count;
    };
    if (!fits(hosts) || !fits(hostaddrs) || !fits(ports))
        throw StoreError("postgresql: the database address names " + std::to_string(count) +
                         " hosts but not as many host, hostaddr or port values");
    std::vector<Parameters> perHost;
    for (std::size_t i = 0; i < count; ++i) {
        Parameters parameters = common;
        auto pick = [i](const std::vector<std::string>& list) {
            return list.size() == 1 ? list[0] : list[i];
        };
        if (!hosts.empty()) parameters.emplace_back("host", pick(hosts));
        if (!hostaddrs.empty()) parameters.emplace_back("hostaddr", pick(hostaddrs));
        if (!ports.empty()) parameters.emplace_back("port", pick(ports));
        perHost.push_back(std::move(parameters));
    }
    return perHost;
}

// The database's notices (a commit's wait for a standby cancelled, and the like) as log events: on
// standard error as plain lines they would break the log into what no reader of JSON can take.
void logNotice(void*, const PGresult* notice) {
    auto field = [notice](int code) -> std::variant<std::string_view, std::int64_t, double, std::nullptr_t> {
        const char* value = PQresultErrorField(notice, code);
        if (!value) return nullptr;
        return std::string_view(value);
    };
    logLine({{"event", "database_notice"},
             {"severity", field(PG_DIAG_SEVERITY_NONLOCALIZED)},
             {"code", field(PG_DIAG_SQLSTATE)},
             {"message", field(PG_DIAG_MESSAGE_PRIMARY)},
             {"detail", field(PG_DIAG_MESSAGE_DETAIL)}});
}

// Which server a connection reached, as libpq names it.
std::string serverOf(PGconn* connection) {
    return std::string(PQhost(connection)) + ":" + PQport(connection);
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

std::int64_t integerAt(const PGresult* result, int row, int column) {
    std::string_view text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw StoreError("postgresql: not a number: " + std::string(text));
    return value;
}

Record readRecord(const PGresult* result, int row) {
    Record record;
    record.receipt = integerAt(result, row, 0);
    record.receivedUs = integerAt(result, row, 1);
    record.digest = PQgetvalue(result, row, 2);
    record.address = PQgetvalue(result, row, 3);
    return record;
}

// Waits until the socket is ready for `events` or the deadline passes (false).
bool waitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{socket, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // libpq's next call reports what is wrong
    }
}

// No answer at all (a timeout, a lost connection), as opposed to the server's answer that a statement
// failed: only the first leaves a COMMIT's outcome unknown.
struct NoAnswer : StoreError {
    using StoreError::StoreError;
};

class PostgresStore final : public Store {
  public:
    PostgresStore(const std::string& address, const std::string& passwordFile, Access access)
        : hosts_(parametersPerHost(address)), access_(access) {
        if (!passwordFile.empty()) password_.text = readPassword(passwordFile);
        // The address's own `options` are kept, and ours added after them so that ours win.
        for (Parameters& host : hosts_) {
            auto given =
                std::find_if(host.begin(), host.end(), [](const auto& p) { return p.first == "options"; });
            std::string options = (given == host.end() ? "" : given->second) +
                                  (access == Access::ReadWrite ? writerOptions : readerOptions);
            if (given != host.end()) host.erase(given);
            host.emplace_back("options", options);
        }
        connect(Clock::now() + connectLimit);
        describe_ = std::string("postgresql database ") + PQdb(connection_.get());
        const auto deadline = Clock::now() + appendLimit;
        if (access == Access::ReadOnly) {
            Result table = run("SELECT to_regclass('submissions') IS NOT NULL", {}, deadline);
            if (std::string_view(PQgetvalue(table.get(), 0, 0)) != "t")
                throw StoreError(describe_ + " has no table submissions");
            return;
        }
        // Several instances may start together; the lock keeps them from creating the table twice.
        run("SELECT pg_advisory_lock(4242001)", {}, deadline);
        run("CREATE TABLE IF NOT EXISTS submissions ("
            " receipt BIGSERIAL PRIMARY KEY,"
            " received_us BIGINT NOT NULL,"
            " sha256 TEXT NOT NULL,"
            " address TEXT NOT NULL)",
            {}, deadline);
        run("CREATE INDEX IF NOT EXISTS submissions_by_sha256 ON submissions (sha256)", {}, deadline);
        run("SELECT pg_advisory_unlock(4242001)", {}, deadline);
    }

    std::vector<std::int64_t> append(const std::vector<Submission>& batch, Deadline answerBy) override {
        const auto deadline = std::min(answerBy, Clock::now() + appendLimit);
        try {
            if (!idleConnectionUsable()) connect(std::min(deadline, Clock::now() + connectLimit));
            return write(batch, deadline, answerBy);
        } catch (const StoreError&) {
            connection_.reset();  // in an unknown state: the next batch starts on a new one
            throw;
        }
    }

    std::vector<Record> find(const std::string& digest) override {
        if (!idleConnectionUsable()) connect(Clock::now() + connectLimit);
        Result result =
            run("SELECT receipt, received_us, sha256, address FROM submissions WHERE sha256 = $1 ORDER BY "
                "receipt",
                {digest.c_str()}, Clock::now() + readLimit);
        std::vector<Record> records;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            records.push_back(readRecord(result.get(), row));
        return records;
    }

    void each(const std::function<void(const Record&)>& visit) override {
        if (!idleConnectionUsable()) connect(Clock::now() + connectLimit);
        PGconn* connection = connection_.get();
        send("SELECT receipt, received_us, sha256, address FROM submissions ORDER BY receipt", {},
             Clock::now() + readLimit);
        PQsetSingleRowMode(connection);  // the whole table need not fit in memory
        std::string failure;
        // The deadline is for the server's next row, not for the whole table.
        while (PGresult* raw = nextResult(Clock::now() + readLimit)) {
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
    // Connects to the first host that takes the connection (and, with target_session_attrs, is the
    // kind of server asked for) within the deadline, or throws with the connection dropped. The host
    // that took the last connection is tried first: after a failover, the new primary.
    void connect(Clock::time_point deadline) {
        connection_.reset();
        std::string failures;
        for (std::size_t tried = 0; tried < hosts_.size(); ++tried) {
            const std::size_t host = (lastHost_ + tried) % hosts_.size();
            const auto now = Clock::now();
            if (now >= deadline) break;
            // The time left is shared by the hosts not tried yet.
            const auto share = (deadline - now) / static_cast<int>(hosts_.size() - tried);
            try {
                connectTo(hosts_[host], now + share);
                lastHost_ = host;
                if (access_ == Access::ReadWrite) compareClocks(deadline);
                return;
            } catch (const NoAnswer& error) {
                connection_.reset();
                if (!failures.empty()) failures += "; ";
                failures += std::string(error.what()).substr(std::string_view("postgresql: ").size());
            }
        }
        throw NoAnswer("postgresql: cannot connect: " + (failures.empty() ? "no time left" : failures));
    }

    void connectTo(const Parameters& host, Clock::time_point deadline) {
        std::vector<const char*> keywords(std::begin(defaultKeywords), std::end(defaultKeywords));
        std::vector<const char*> values(std::begin(defaultValues), std::end(defaultValues));
        // What follows a keyword overrides it: the address's values override the defaults.
        // A password from the file overrides one in PGPASSWORD; it never leaves this object.
        for (const auto& [keyword, value] : host) {
            keywords.push_back(keyword.c_str());
            values.push_back(value.c_str());
        }
        if (!password_.text.empty()) {
            keywords.push_back("password");
            values.push_back(password_.text.c_str());
        }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        Connection connection(PQconnectStartParams(keywords.data(), values.data(), 0));
        if (!connection) throw NoAnswer("postgresql: out of memory");
        if (access_ == Access::ReadWrite) PQsetNoticeReceiver(connection.get(), logNotice, nullptr);
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        while (PQstatus(connection.get()) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
               state != PGRES_POLLING_FAILED) {
            // The socket may change between calls (several hosts, or SSL tried and then not).
            if (!waitFor(PQsocket(connection.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                         deadline))
                throw NoAnswer("postgresql: " + hostName(host) + ": no answer in time");
            state = PQconnectPoll(connection.get());
        }
        if (PQstatus(connection.get()) != CONNECTION_OK)
            throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection.get())));
        // Sending must never block either: a full socket buffer is waited out with the deadline.
        if (PQsetnonblocking(connection.get(), 1) != 0)
            throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection.get())));
        connection_ = std::move(connection);
    }

    static std::string hostName(const Parameters& host) {
        for (const char* keyword : {"host", "hostaddr"})
            for (const auto& [name, value] : host)
                if (name == keyword) return value;
        return "the default host";
    }

    // Arrival times come from each instance's clock, and the receipts' order from the database: the
    // organisers hear when the two disagree, on every new connection (a failover may bring another
    // machine's clock).
    void compareClocks(Clock::time_point deadline) {
        const std::int64_t before = nowUs();
        Result result = run("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint", {}, deadline);
        const std::int64_t after = nowUs();
        const std::int64_t aheadUs = integerAt(result.get(), 0, 0) - (before + after) / 2;
        const std::string server = serverOf(connection_.get());
        logLine({{"event", "database_connected"},
                 {"server", std::string_view(server)},
                 {"database_ahead_ms", static_cast<double>(aheadUs) / 1000}});
        // Half the round trip is how far off the comparison itself may be.
        if (std::abs(aheadUs) - (after - before) / 2 > clockToleranceUs)
            logLine({{"event", "clock_differs"},
                     {"server", std::string_view(server)},
                     {"database_ahead_ms", static_cast<double>(aheadUs) / 1000},
                     {"message",
                      "this machine's clock and the database's differ by more than a second: run time "
                      "synchronisation on every machine"}});
    }

    bool idleConnectionUsable() {
        PGconn* connection = connection_.get();
        if (!connection || PQstatus(connection) != CONNECTION_OK ||
            PQtransactionStatus(connection) != PQTRANS_IDLE)
            return false;
        pollfd entry{PQsocket(connection), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

    std::vector<std::int64_t> write(const std::vector<Submission>& batch, Clock::time_point deadline,
                                    Deadline answerBy) {
        // Numbers first, from the sequence: they are never handed out twice, whatever happens next.
        std::string count = std::to_string(batch.size());
        Result numbers =
            run("SELECT nextval(pg_get_serial_sequence('submissions', 'receipt')) FROM generate_series(1, "
                "$1::int)",
                {count.c_str()}, deadline);
        std::vector<std::int64_t> receipts, times;
        std::vector<std::string> digests, addresses;
        for (int row = 0; row < PQntuples(numbers.get()); ++row)
            receipts.push_back(integerAt(numbers.get(), row, 0));
        if (receipts.size() != batch.size())
            throw StoreError("postgresql: the sequence gave " + std::to_string(receipts.size()) +
                             " numbers for " + count + " submissions");
        std::sort(receipts.begin(), receipts.end());
        for (const Submission& submission : batch) {
            times.push_back(submission.receivedUs);
            digests.push_back(submission.digest);
            addresses.push_back(submission.address);
        }
        std::string receiptArray = arrayLiteral(receipts), timeArray = arrayLiteral(times),
                    digestArray = arrayLiteral(digests), addressArray = arrayLiteral(addresses);
        run("BEGIN", {}, deadline);
        Result inserted = run(
            "INSERT INTO submissions (receipt, received_us, sha256, address) "
            "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::text[])",
            {receiptArray.c_str(), timeArray.c_str(), digestArray.c_str(), addressArray.c_str()}, deadline);
        if (std::string_view(PQcmdTuples(inserted.get())) != count)
            throw StoreError("postgresql: " + std::string(PQcmdTuples(inserted.get())) +
                             " rows inserted for " + count + " submissions");
        const std::string server = serverOf(connection_.get());
        const std::string backend = std::to_string(PQbackendPID(connection_.get()));
        try {
            // COMMIT returns once the commit is flushed (synchronous_commit), and on a primary with
            // a synchronous standby once the standby has it too. No statement_timeout for it: a
            // cancelled wait for the standby still commits, on the primary alone, and would be
            // answered as if the standby had it.
            Result committed = run("SET LOCAL statement_timeout = 0; COMMIT", {}, deadline);
            // A transaction that failed on the way is ended by COMMIT as if by ROLLBACK, without an error.
            if (std::string_view(PQcmdStatus(committed.get())) != "COMMIT")
                throw StoreError("postgresql: the transaction was rolled back");
        } catch (const StoreError& error) {
            // Without an answer nobody knows; and an error answer to COMMIT is not trusted to mean
            // that nothing was stored either.
            connection_.reset();
            return settle(receipts, server, backend, error.what(), answerBy);
        }
        return receipts;
    }

    // A batch whose COMMIT had no answer is stored or not, and nobody has said which. Its receipts
    // were taken before the INSERT, so looking them up tells, once that answer is final: on
    // another server (a standby promoted since), at once, since nothing more of the old primary
    // reaches it; on the same server, only once the session that sent COMMIT has ended, since until
    // then its transaction may still commit (one waiting for a synchronous standby is invisible to
    // others until the wait ends). Returns the receipts if the batch is stored, throws if it is not
    // or if that cannot be known by answerBy.
    std::vector<std::int64_t> settle(const std::vector<std::int64_t>& receipts, const std::string& server,
                                     const std::string& backend, const std::string& failure,
                                     Deadline answerBy) {
        const std::string named =
            "receipts " + std::to_string(receipts.front()) + "-" + std::to_string(receipts.back());
        logLine({{"event", "batch_in_doubt"},
                 {"first_receipt", receipts.front()},
                 {"last_receipt", receipts.back()},
                 {"message", std::string_view(failure)}});
        const std::string receiptArray = arrayLiteral(receipts);
        std::string lastFailure = failure;
        std::optional<std::int64_t> stored;
        while (!stored && Clock::now() < answerBy) {
            try {
                if (!idleConnectionUsable()) connect(std::min(answerBy, Clock::now() + connectLimit));
                bool ended = true;
                if (serverOf(connection_.get()) == server) {
                    Result alive = run("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                                       {backend.c_str()}, answerBy);
                    ended = integerAt(alive.get(), 0, 0) == 0;
                }
                if (ended) {
                    Result found = run("SELECT count(*) FROM submissions WHERE receipt = ANY($1::bigint[])",
                                       {receiptArray.c_str()}, answerBy);
                    stored = integerAt(found.get(), 0, 0);
                    break;
                }
            } catch (const StoreError& error) {
                connection_.reset();
                lastFailure = error.what();
            }
            // Neither a session that goes on nor a host that refuses at once is asked in a tight loop.
            std::this_thread::sleep_for(std::min<Clock::duration>(settlePause, answerBy - Clock::now()));
        }
        if (!stored)
            throw StoreError(failure + " during COMMIT, then " + lastFailure + ": " + named +
                             " may be stored although their senders are told otherwise");
        logLine({{"event", "batch_settled"},
                 {"first_receipt", receipts.front()},
                 {"last_receipt", receipts.back()},
                 {"stored", *stored}});
        if (*stored == static_cast<std::int64_t>(receipts.size())) return receipts;
        if (*stored == 0) throw StoreError(failure + " during COMMIT: " + named + " were not stored");
        throw StoreError(failure + " during COMMIT: only " + std::to_string(*stored) + " of " + named +
                         " are stored");
    }

    // One statement, its whole answer awaited until the deadline. A server's error answer throws
    // StoreError; no answer in time, or a lost connection, throws NoAnswer.
    Result run(const char* sql, const std::vector<const char*>& parameters, Clock::time_point deadline) {
        send(sql, parameters, deadline);
        Result last(nullptr, &PQclear);
        std::string failure;
        while (PGresult* raw = nextResult(deadline)) {
            Result result(raw, &PQclear);
            ExecStatusType status = PQresultStatus(raw);
            if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && failure.empty())
                failure = PQresultErrorMessage(raw);
            last = std::move(result);
        }
        if (!failure.empty()) throw StoreError("postgresql: " + trimmed(failure));
        if (!last) throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection_.get())));
        return last;
    }

    // Without parameters, `sql` may hold several statements.
    void send(const char* sql, const std::vector<const char*>& parameters, Clock::time_point deadline) {
        PGconn* connection = connection_.get();
        if (!connection) throw NoAnswer("postgresql: not connected");
        if (!(parameters.empty() ? PQsendQuery(connection, sql)
                                 : PQsendQueryParams(connection, sql, static_cast<int>(parameters.size()),
                                                     nullptr, parameters.data(), nullptr, nullptr, 0)))
            throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
        for (;;) {
            int flushed = PQflush(connection);
            if (flushed == 0) return;
            if (flushed < 0) throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
            if (!waitFor(PQsocket(connection), POLLIN | POLLOUT, deadline)) throw timedOut();
            // The server may be sending while it reads (notices): taking that in makes room.
            if (!PQconsumeInput(connection))
                throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
        }
    }

    // The statement's next result, or null after its last, waiting at most until the deadline.
    PGresult* nextResult(Clock::time_point deadline) {
        PGconn* connection = connection_.get();
        while (PQisBusy(connection)) {
            if (!waitFor(PQsocket(connection), POLLIN, deadline)) throw timedOut();
            if (!PQconsumeInput(connection))
                throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
        }
        return PQgetResult(connection);
    }

    NoAnswer timedOut() {
        // What was sent may still be read by the server later; dropping the connection makes it roll
        // back whatever transaction that opens.
        connection_.reset();
        return NoAnswer("postgresql: no answer from the database in time");
    }

    // Kept for connecting again; wiped when the store goes, also when its constructor throws.
    struct Secret {
        std::string text;
        ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
    };

    std::vector<Parameters> hosts_;
    Access access_;
    std::size_t lastHost_ = 0;
    Secret password_;
    Connection connection_;
    std::string describe_;
};

}  // namespace

std::unique_ptr<Store> openPostgres(const std::string& address, const std::string& passwordFile,
                                    Access access) {
    return std::make_unique<PostgresStore>(address, passwordFile, access);
}

}  // namespace zorvik
