// The PostgreSQL store's one connection, and every wait on it. Each wait has a deadline of the
// service's own: a database host that stops answering (a stopped process, a cut network) must cost
// the writer a few seconds and a 503, never hours. libpq's blocking calls have no such deadline, so
// everything here runs on its asynchronous API (connect, send, flush, read) with poll() on the
// connection's socket.
//
// Invariants:
// - The connection is either absent or one that answered its last statement. Any failure drops it
//   (PQfinish); the next batch connects anew instead of reusing a connection in an unknown state.
// - An idle connection is checked before each batch: nothing is due from the server between
//   statements, so anything readable then is the server ending the session (a restart, a crash).
// - The organiser's address may name several hosts (a primary and its standby). libpq's own walk
//   through them cannot be bounded from outside (connect_timeout is ignored on the asynchronous
//   API), so each host is tried on its own with a share of the deadline: a host that has gone
//   silent costs its share, not the whole connection.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.hpp"

namespace zorvik::postgres {

using Clock = std::chrono::steady_clock;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
using Parameters = std::vector<std::pair<std::string, std::string>>;

// The bound of one attempt to connect, over all the hosts of the address.
constexpr auto connectLimit = std::chrono::seconds(5);

// No answer at all (a timeout, a lost connection), as opposed to the server's answer that a statement
// failed: only the first leaves a COMMIT's outcome unknown.
struct NoAnswer : StoreError {
    using StoreError::StoreError;
};

std::string trimmed(std::string_view message);
std::int64_t integerAt(const PGresult* result, int row, int column);

class Connection {
  public:
    // Reads the address and the password file (StoreError if either cannot be read); connects only
    // when asked.
    Connection(const std::string& address, const std::string& passwordFile, Access access);

    // Connects to the first host that takes the connection (and, with target_session_attrs, is the
    // kind of server asked for) within the deadline, or throws with the connection dropped.
    // The host that took the last connection is tried first: after a failover, the new primary.
    void connect(Clock::time_point deadline);
    // Whether the connection is there, idle, and not being ended by the server.
    bool idleUsable();
    void drop() { connection_.reset(); }

    // One statement, its whole answer awaited until the deadline. A server's error answer throws
    // StoreError; no answer in time, or a lost connection, throws NoAnswer.
    Result run(const char* sql, const std::vector<const char*>& parameters, Clock::time_point deadline);
    // Sends a statement without awaiting its answer. Without parameters, `sql` may hold several
    // statements.
    void send(const char* sql, const std::vector<const char*>& parameters, Clock::time_point deadline);
    // The statement's next result, or null after its last, waiting at most until the deadline.
    PGresult* nextResult(Clock::time_point deadline);
    // The statement just sent is answered one row at a time.
    void singleRows() { PQsetSingleRowMode(connection_.get()); }

    // Which server the connection reached, as libpq names it.
    std::string server() const;
    // The server's process that serves the connection.
    std::string backend() const { return std::to_string(PQbackendPID(connection_.get())); }
    std::string database() const { return PQdb(connection_.get()); }

  private:
    struct Closer {
        void operator()(PGconn* connection) const { PQfinish(connection); }
    };
    using Handle = std::unique_ptr<PGconn, Closer>;

    // Kept for connecting again; wiped when the connection goes, also when the store's constructor
    // throws.
    struct Secret {
        std::string text;
        ~Secret() { std::fill(text.begin(), text.end(), '\0'); }
    };

    void connectTo(const Parameters& host, Clock::time_point deadline);
    void compareClocks(Clock::time_point deadline);
    NoAnswer timedOut();

    std::vector<Parameters> hosts_;
    Access access_;
    std::size_t lastHost_ = 0;
    Secret password_;
    Handle connection_;
};

}  // namespace zorvik::postgres
