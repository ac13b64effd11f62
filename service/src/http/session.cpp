// One client connection, read as it arrives: the head is judged on its own, before any body is
// waited for, and only a whole, valid submission goes to the writer. Nothing here blocks; a
// connection that sends nothing costs a file descriptor, a timer and a little memory, not a thread.
//
// A session is in one state at a time, and each state has its timer:
//   Idle      no request under way; closed after keepAliveTime of silence;
//   Reading   a request has begun; the whole of it must arrive within requestTime, the body of one
//             already answered from its head too (it is read and dropped, see parse);
//   Storing   the writer has it; taken back and answered 503 after storeTime, or, once its batch
//             is under way, answered 503 after a further storeOvertime whatever the store does;
//   Writing   the reply must be taken within requestTime;
//   Lingering the reply ended the connection: our side is shut, and what the client still sends is
//             read and dropped for at most lingerTime, so that it cannot turn the close into a reset
//             that destroys the reply on its way.
// What one connection may hold is bounded too: its buffer, and the bytes one request may take.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/checks.hpp"
#include "http/replies.hpp"
#include "http/request.hpp"
#include "http/session.hpp"
#include "log.hpp"

namespace zorvik {

namespace http = boost::beast::http;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

namespace {

constexpr auto keepAliveTime = std::chrono::seconds(5);
constexpr auto requestTime = std::chrono::seconds(10);
constexpr auto storeTime = std::chrono::seconds(10);
constexpr auto storeOvertime = std::chrono::seconds(15);
// The store answers by the batcher's answerLimit, so the overtime is only a backstop: a 503 sent on
// it while the store may still settle the batch as stored would be a failure reported for a stored
// submission.
static_assert(storeTime + storeOvertime > Batcher::answerLimit);
constexpr auto lingerTime = std::chrono::seconds(5);

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Connections& connections, Socket socket, std::string peer)
        : connections_(connections),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)),
          buffer_(maxRequestBytes) {}
    ~Session() { connections_.forget(this); }

    void start() {
        if (!connections_.unixSocket) {
            int one = 1;
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        nextRequest();
    }

    // On the connection's strand, when the service stops.
    void stop() {
        stopping_ = true;
        if (state_ == State::Idle) closeNow();
    }

    Strand executor() { return socket_.get_executor(); }

  private:
    enum class State { Idle, Reading, Storing, Writing, Lingering, Closed };

    // What the access log line needs beyond the request and response.
    struct Notes {
        bool headDone = false;
        Clock::time_point start;
        std::int64_t arrived = 0;  // when its head was read, µs since 1970
        std::string method, path, address;
        std::int64_t receipt = -1;
        std::string digestPrefix;
    };

    // --- Reading ---

    void nextRequest() {
        if (stopping_ || connections_.stopping()) return closeNow();
        reader_.emplace();
        early_.reset();
        notes_ = Notes{};
        ++request_;
        if (buffer_.size() > 0) {
            beginRequest();
            return parse();
        }
        state_ = State::Idle;
        arm(keepAliveTime);
        read();
    }

    void beginRequest() {
        state_ = State::Reading;
        arm(requestTime);
    }

    void read() {
        // The reader says Bad before the buffer is full, so there is always room.
        socket_.async_read_some(
            buffer_.prepare(std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 16384)),
            [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                self->onRead(error, size);
            });
    }

    void onRead(boost::system::error_code error, std::size_t size) {
        if (state_ != State::Idle && state_ != State::Reading) return;  // the timer took over
        if (error) return closeNow();  // gone, or cut off mid-request: there is no one to answer
        buffer_.commit(size);
        if (state_ == State::Idle) beginRequest();
        parse();
    }

    void parse() {
        using Step = RequestReader::Step;
        for (;;) {
            switch (reader_->take(buffer_)) {
                case Step::NeedMore:
                    return read();
                case Step::Head:
                    noteHead();
                    if (std::optional<Reply> answer = screen()) {
                        // The answer is known, yet the body is still read, within the request's bound:
                        // a proxy that passes bodies on as they arrive (the site does) drops its
                        // client's connection when the reply comes before it has read the body, and
                        // the next request on it is lost. A body that cannot be read ends the
                        // connection with the answer at once.
                        if (!reader_->bodyReadable()) return respond(*answer, true);
                        early_ = std::move(answer);
                    }
                    continue;
                case Step::Complete:
                    if (early_) return respond(*early_, false);
                    return handle();
                // What followed a request that cannot be read cannot be trusted to start the next one.
                // An answer already made from the head still stands: after the stage end nothing else
                // matters.
                case Step::TooLarge:
                    if (reader_->headDone() && !notes_.headDone) noteHead();
                    return respond(early_.value_or(Reply{413, std::string(replies::tooBig)}), true);
                case Step::Bad:
                    if (reader_->headDone() && !notes_.headDone) noteHead();
                    return respond(early_.value_or(badRequest()), true);
            }
        }
    }

    void noteHead() {
        const auto& head = reader_->request();
        notes_.headDone = true;
        notes_.start = Clock::now();
        notes_.arrived = nowUs();
        notes_.method = std::string(head.method_string());
        notes_.path = pathOf(std::string_view(head.target().data(), head.target().size()));
        notes_.address = clientAddress(Peer{connections_.unixSocket, peer_, std::string(head["X-Real-IP"]),
                                            std::string(head["X-Forwarded-For"])},
                                       connections_.settings.trustedProxies);
    }

    // --- Judging: the rules themselves are in checks.cpp ---

    std::optional<Reply> screen() {
        if (std::optional<Reply> answer = judgeHead(reader_->head(notes_.arrived), connections_.settings))
            return answer;
        if (!connections_.limiter.allow(notes_.address, Clock::now())) return rateLimited();
        return std::nullopt;
    }

    // --- Storing ---

    void handle() {
        std::optional<std::string> digest = parseBody(reader_->request().body());
        if (!digest) return respond(badBody(), false);
        notes_.digestPrefix = digest->substr(0, 8);
        digest_ = *digest;
        state_ = State::Storing;
        overtime_ = false;
        arm(storeTime);
        // The work guard keeps the event loop running until the reply is made, even while stopping.
        auto work = asio::require(connections_.io.get_executor(), asio::execution::outstanding_work.tracked);
        ticket_ = connections_.batcher.submit(
            Submission{notes_.arrived, *digest, notes_.address},
            [self = shared_from_this(), work, request = request_](std::optional<std::int64_t> receipt) {
                asio::dispatch(self->executor(),
                               [self, request, receipt] { self->stored(request, receipt); });
            });
    }

    void stored(std::uint64_t request, std::optional<std::int64_t> receipt) {
        // A late answer for a request that was already answered 503 (its batch outlived every bound).
        if (request != request_ || state_ != State::Storing) {
            LogField number{"receipt", nullptr};
            if (receipt) number.value = *receipt;
            logLine({{"event", "answer_after_reply"}, number});
            return;
        }
        ticket_.reset();
        if (!receipt) return respond(notStored(), false);
        notes_.receipt = *receipt;
        respond(accepted(digest_, *receipt, notes_.arrived), false);
    }

    void storeTimedOut() {
        if (connections_.batcher.withdraw(ticket_)) {
            // Taken back before the writer saw it: it will never be stored.
            ticket_.reset();
            return respond(notStored(), false);
        }
        if (!overtime_) {
            // Its batch is under way; the store bounds its own waits, so its answer is due soon.
            overtime_ = true;
            return arm(storeOvertime);
        }
        // The store broke its bounds: answer, and leave the connection, whose late answer is only logged.
        ticket_.reset();
        respond(notStored(), true);
    }

    // --- Replying ---

    void respond(const Reply& reply, bool closeAfter) {
        unsigned version = reader_->headDone() ? reader_->request().version() : 11;
        response_.emplace(static_cast<http::status>(reply.status), version);
        response_->set(http::field::content_type,
                       boost::beast::string_view(replies::textType.data(), replies::textType.size()));
        if (reply.header) response_->set(reply.header, reply.value);
        response_->body() = reply.text;
        response_->keep_alive(!closeAfter && !stopping_ && !connections_.stopping() && reader_->headDone() &&
                              reader_->request().keep_alive());
        response_->prepare_payload();
        state_ = State::Writing;
        arm(requestTime);
        http::async_write(socket_, *response_,
                          [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              self->written(error);
                          });
    }

    void written(boost::system::error_code error) {
        log();
        if (state_ != State::Writing) return;  // closed while the reply was on its way
        if (error) return closeNow();
        if (!response_->keep_alive()) return linger();
        nextRequest();
    }

    void log() {
        double milliseconds =
            notes_.headDone ? std::chrono::duration<double, std::milli>(Clock::now() - notes_.start).count()
                            : 0.0;
        // A request too broken to read has no head to say whom it came from.
        std::string address = notes_.headDone ? notes_.address : connections_.unixSocket ? "unix" : "-";
        LogField receipt{"receipt", nullptr}, digest{"sha256", nullptr};
        if (notes_.receipt >= 0) receipt.value = notes_.receipt;
        if (!notes_.digestPrefix.empty()) digest.value = std::string_view(notes_.digestPrefix);
        logLine({{"address", std::string_view(address)},
                 {"method", std::string_view(notes_.method)},
                 {"path", std::string_view(notes_.path)},
                 {"status", std::int64_t{response_->result_int()}},
                 {"duration_ms", milliseconds},
                 receipt,
                 digest});
    }

    // --- Timers ---

    // The state's deadline. A request moves it four times; restarting the wait each time would cost
    // a cancelled handler's run each time, so a wait that ends no later than the new deadline is left
    // to run and, when it ends early, waits again for what is left. Only an earlier deadline
    // restarts it.
    void arm(Clock::duration after) {
        deadline_ = Clock::now() + after;
        if (waiting_ && timer_.expiry() <= deadline_) return;
        waitForDeadline();
    }

    void waitForDeadline() {
        timer_.expires_at(deadline_);  // a wait under way ends with operation_aborted, a stale generation
        waiting_ = true;
        timer_.async_wait(
            [self = shared_from_this(), generation = ++generation_](boost::system::error_code error) {
                if (generation != self->generation_) return;
                self->waiting_ = false;
                if (error) return;
                if (Clock::now() < self->deadline_) return self->waitForDeadline();
                self->expired();
            });
    }

    void expired() {
        switch (state_) {
            case State::Idle:
            case State::Writing:
            case State::Lingering:
                return closeNow();
            case State::Reading: {
                // Too slow: answered, and the rest of it is not waited for.
                boost::system::error_code ignored;
                socket_.cancel(ignored);
                if (reader_->headDone() && !notes_.headDone) noteHead();
                return respond(early_.value_or(badRequest()), true);
            }
            case State::Storing:
                return storeTimedOut();
            case State::Closed:
                return;
        }
    }

    // --- Closing ---

    // Our side is done; what the client still sends is read and dropped until it closes too, or
    // until lingerTime has passed.
    void linger() {
        state_ = State::Lingering;
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        arm(lingerTime);
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                    if (self->state_ != State::Lingering) return;
                                    if (error) return self->closeNow();  // the client's end too, or a reset
                                    self->drain();
                                });
    }

    void closeNow() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        ++generation_;
        boost::system::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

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

void Connections::start(Socket socket, std::string peer) {
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(peer));
    {
        std::lock_guard lock(mutex_);
        sessions_.emplace(session.get(), session);
    }
    asio::dispatch(session->executor(), [session] { session->start(); });
}

void Connections::stopAll() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true)) return;
        for (auto& [pointer, session] : sessions_)
            if (auto alive = session.lock()) open.push_back(std::move(alive));
    }
    for (auto& session : open) asio::dispatch(session->executor(), [session] { session->stop(); });
}

void Connections::forget(Session* session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

}  // namespace zorvik
