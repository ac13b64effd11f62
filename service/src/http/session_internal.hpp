// One client connection, private to the session's sources: session.cpp (its start, its stop, its
// timer, its close), session_read.cpp (reading and judging a request), session_store.cpp (waiting for
// the writer), session_reply.cpp (the reply, the access log line, the lingering close).
//
// A connection is read as it arrives: the head is judged on its own, before any body is waited for,
// and only a whole, valid submission goes to the writer. Nothing here blocks; a connection that sends
// nothing costs a file descriptor, a timer and a little memory, not a thread.
//
// A session is in one state at a time, and each state has its timer:
//   Idle      no request under way; closed after keepAliveTime of silence;
//   Reading   a request has begun; the whole of it must arrive within requestTime, the body of one
//             already answered from its head too (it is read and dropped, see parse()
//             in session_read.cpp);
//   Storing   the writer has it; taken back and answered 503 after storeTime, or, once its batch
//             is under way, answered as unknown (504) after a further storeOvertime whatever the
//             store does;
//   Writing   the reply must be taken within requestTime;
//   Lingering the reply ended the connection: our side is shut, and what the client still sends is
//             read and dropped for at most lingerTime, so that it cannot turn the close into a reset
//             that destroys the reply on its way.
// What one connection may hold is bounded too: its buffer, and the bytes one request may take.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/checks.hpp"
#include "http/request.hpp"
#include "http/session.hpp"
#include "store/batcher.hpp"

namespace zorvik {

namespace http = boost::beast::http;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Connections& connections, Socket socket, std::string peer)
        : connections_(connections),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)),
          buffer_(maxRequestBytes) {}
    ~Session() { connections_.forget(this); }

    void start();
    // On the connection's strand, when the service stops.
    void stop();

    Strand executor() { return socket_.get_executor(); }

  private:
    enum class State { Idle, Reading, Storing, Writing, Lingering, Closed };

    static constexpr auto keepAliveTime = std::chrono::seconds(5);
    static constexpr auto requestTime = std::chrono::seconds(10);
    static constexpr auto storeTime = std::chrono::seconds(10);
    static constexpr auto storeOvertime = std::chrono::seconds(15);
    // The store answers by the batcher's answerLimit, so the overtime is only a backstop: an answer
    // sent on it while the store may still settle the batch would contradict the store's.
    static_assert(storeTime + storeOvertime > Batcher::answerLimit);
    static constexpr auto lingerTime = std::chrono::seconds(5);

    // What the access log line needs beyond the request and response.
    struct Notes {
        bool headDone = false;
        Clock::time_point start;
        std::int64_t arrived = 0;  // when its head was read, µs since 1970
        std::string method, path, address;
        std::int64_t receipt = -1;
        std::string digestPrefix;
    };

    // Reading (session_read.cpp)
    void nextRequest();
    void beginRequest();
    void read();
    void onRead(boost::system::error_code error, std::size_t size);
    void parse();
    void noteHead();
    // Judging: the rules themselves are in checks.cpp.
    std::optional<Reply> screen();

    // Storing (session_store.cpp)
    void handle();
    void stored(std::uint64_t request, Outcome outcome);
    void storeTimedOut();

    // Replying and lingering (session_reply.cpp)
    void respond(const Reply& reply, bool closeAfter);
    void written(boost::system::error_code error);
    void log();
    void linger();
    void drain();

    // The timer and the close (session.cpp)
    void arm(Clock::duration after);
    void waitForDeadline();
    void expired();
    void closeNow();

    Connections& connections_;
    Socket socket_;
    Timer timer_;
    std::string peer_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestReader> reader_;
    // The reply the head alone decided on, given once the body has been read.
    std::optional<Reply> early_;
    std::optional<http::response<http::string_body>> response_;
    State state_ = State::Idle;
    bool stopping_ = false;
    bool overtime_ = false;
    Clock::time_point deadline_;
    bool waiting_ = false;  // a wait on timer_ is under way, of generation_
    std::uint64_t generation_ = 0;
    std::uint64_t request_ = 0;
    Notes notes_;
    std::string digest_;
    std::shared_ptr<Batcher::Ticket> ticket_;
    std::array<char, 4096> discard_;
};

}  // namespace zorvik
