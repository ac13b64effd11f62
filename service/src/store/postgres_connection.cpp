// The PostgreSQL store's connection: connecting to the address's hosts one by one, each within its
// share of the deadline, and every statement sent and answered within a deadline. The rules are in
// postgres_connection.hpp.
#include "store/postgres_connection.hpp"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "log.hpp"
#include "text.hpp"

namespace zorvik::postgres {
namespace {

// Defaults for what the kernel can bound by itself; the organiser's address may set other values,
// as they are given before it. They fail sooner and with a clearer message than the deadlines here,
// which stay the hard bound whatever the address says: keepalives end a connection whose host has
// gone while it was idle, tcp_user_timeout one whose data stays unacknowledged. Neither helps when
// the host's kernel still acknowledges (a stopped server process), hence the deadlines. (Both are
// ignored on a Unix socket.)
constexpr const char* defaultKeywords[] = {"keepalives",       "keepalives_idle",  "keepalives_interval",
                                           "keepalives_count", "tcp_user_timeout", "application_name"};
constexpr const char* defaultValues[] = {"1", "10", "3", "3", "9000", "zorvik-service"};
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

std::string readPassword(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw StoreError("postgresql: cannot read the password file " + path);
    std::string password;
    std::getline(file, password);
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    return password;
}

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

std::string hostName(const Parameters& host) {
    for (const char* keyword : {"host", "hostaddr"})
        for (const auto& [name, value] : host)
            if (name == keyword) return value;
    return "the default host";
}

}  // namespace
std::string trimmed(std::string_view message) {
    return std::string(common::trim(message, " \n"));
}

std::int64_t integerAt(const PGresult* result, int row, int column) {
    std::string_view text = PQgetvalue(result, row, column);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw StoreError("postgresql: not a number: " + std::string(text));
    return value;
}

Connection::Connection(const std::string& address, const std::string& passwordFile, Access access)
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
}

void Connection::connect(Clock::time_point deadline) {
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

void Connection::connectTo(const Parameters& host, Clock::time_point deadline) {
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
    Handle connection(PQconnectStartParams(keywords.data(), values.data(), 0));
    if (!connection) throw NoAnswer("postgresql: out of memory");
    if (access_ == Access::ReadWrite) PQsetNoticeReceiver(connection.get(), logNotice, nullptr);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(connection.get()) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        // The socket may change between calls (several hosts, or SSL tried and then not).
        if (!waitFor(PQsocket(connection.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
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

// Arrival times come from each instance's clock, and the receipts' order from the database: the
// organisers hear when the two disagree, on every new connection (a failover may bring another
// machine's clock).
void Connection::compareClocks(Clock::time_point deadline) {
    const std::int64_t before = nowUs();
    Result result = run("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint", {}, deadline);
    const std::int64_t after = nowUs();
    const std::int64_t aheadUs = integerAt(result.get(), 0, 0) - (before + after) / 2;
    const std::string connected = server();
    logLine({{"event", "database_connected"},
             {"server", std::string_view(connected)},
             {"database_ahead_ms", static_cast<double>(aheadUs) / 1000}});
    // Half the round trip is how far off the comparison itself may be.
    if (std::abs(aheadUs) - (after - before) / 2 > clockToleranceUs)
        logLine({{"event", "clock_differs"},
                 {"server", std::string_view(connected)},
                 {"database_ahead_ms", static_cast<double>(aheadUs) / 1000},
                 {"message",
                  "this machine's clock and the database's differ by more than a second: run time "
                  "synchronisation on every machine"}});
}

bool Connection::idleUsable() {
    PGconn* connection = connection_.get();
    if (!connection || PQstatus(connection) != CONNECTION_OK ||
        PQtransactionStatus(connection) != PQTRANS_IDLE)
        return false;
    pollfd entry{PQsocket(connection), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

Result Connection::run(const char* sql, const std::vector<const char*>& parameters,
                       Clock::time_point deadline) {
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

void Connection::send(const char* sql, const std::vector<const char*>& parameters,
                      Clock::time_point deadline) {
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
        if (!PQconsumeInput(connection)) throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
    }
}

PGresult* Connection::nextResult(Clock::time_point deadline) {
    PGconn* connection = connection_.get();
    while (PQisBusy(connection)) {
        if (!waitFor(PQsocket(connection), POLLIN, deadline)) throw timedOut();
        if (!PQconsumeInput(connection)) throw NoAnswer("postgresql: " + trimmed(PQerrorMessage(connection)));
    }
    return PQgetResult(connection);
}

NoAnswer Connection::timedOut() {
    // What was sent may still be read by the server later; dropping the connection makes it roll
    // back whatever transaction that opens.
    connection_.reset();
    return NoAnswer("postgresql: no answer from the database in time");
}

std::string Connection::server() const {
    return std::string(PQhost(connection_.get())) + ":" + PQport(connection_.get());
}

}  // namespace zorvik::postgres
