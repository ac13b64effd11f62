#include "server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>  // for Asio 1.74, whose awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "batcher.hpp"
#include "checks.hpp"
#include "log.hpp"
#include "rate_limiter.hpp"
#include "store.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;
using Protocol = asio::generic::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<Protocol, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;
using Parser = http::request_parser<http::string_body>;

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

constexpr const char* textType = "text/plain; charset=utf-8";
constexpr const char* onlyPost = "zgłoszenia przyjmuje tylko POST /";
constexpr const char* badHttp = "nieprawidłowe żądanie HTTP";
constexpr const char* tooBig = "zgłoszenie jest za duże (najwyżej 1 KiB)";

// The whole of a request, head and body, must arrive within this of its first byte, however slowly
// it trickles in; a reply must be taken within it too.
constexpr auto requestTime = std::chrono::seconds(10);
// A connection with no request under way is closed after this of silence.
constexpr auto keepAliveTime = std::chrono::seconds(5);

// What the head says of the body: how many bytes follow, that chunks follow, or that it cannot be read.
struct Framing {
    enum Kind { Length, Chunked, Invalid } kind = Length;
    std::uint64_t length = 0;
};

Framing framingOf(const http::request_header<>& head) {
    if (head.count(http::field::transfer_encoding)) {
        // Only chunked can be read; anything else leaves the body's end unknown (RFC 9112, 6.3).
        if (common::asciiLowerCase(common::trim(view(head[http::field::transfer_encoding]))) == "chunked")
            return {Framing::Chunked, 0};
        return {Framing::Invalid, 0};
    }
    if (!head.count(http::field::content_length)) return {Framing::Length, 0};  // no body at all
    std::string_view text = common::trim(view(head[http::field::content_length]));
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return {Framing::Invalid, 0};
    return {Framing::Length, length};
}

// The request target's path: without the query, %XX decoded.
std::string pathOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned value = 0;
        if (target[i] == '%' && i + 2 < target.size() &&
            std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16).ptr ==
                target.data() + i + 3) {
            path += static_cast<char>(value);
            i += 2;
        } else {
            path += target[i];
        }
    }
    return path;
}

// The numeric text of a socket address; empty for a Unix socket, whose peer is trusted as such.
std::string addressText(const Protocol::endpoint& endpoint) {
    const sockaddr* address = endpoint.data();
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return {};
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(address, static_cast<socklen_t>(endpoint.size()), text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return text.data();
}

int portOf(const Protocol::endpoint& endpoint) {
    const sockaddr* address = endpoint.data();
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

struct Reply {
    int status;
    std::string text;
    const char* header = nullptr;  // one extra header, with its value
    const char* value = nullptr;
};

class Session;

// Everything the connections share: the settings, the store's writer, the rate limit, and the list
// of open connections that a stop has to reach.
class Server {
  public:
    Server(asio::io_context& io, const Settings& settings, Batcher& batcher, RateLimiter& limiter)
        : io_(io),
          settings_(settings),
          batcher_(batcher),
          limiter_(limiter),
          unixSocket_(parseListen(settings.listen).unixSocket),
          acceptor_(asio::make_strand(io)),
          retry_(acceptor_.get_executor()) {}

    // Binds and listens; the port is the one bound (for port 0), or 0 for a Unix socket.
    std::optional<int> listen(const ListenAddress& where);
    void start() {
        asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
    }
    // No more connections; those waiting for a request close now, requests under way are answered
    // and their connections then closed.
    void stop() {
        asio::dispatch(acceptor_.get_executor(), [this] { stopAll(); });
    }

    void forget(Session* session) {
        std::lock_guard lock(mutex_);
        sessions_.erase(session);
    }
    bool stopping() const { return stopping_; }

    asio::io_context& io() { return io_; }
    const Settings& settings() const { return settings_; }
    Batcher& batcher() { return batcher_; }
    RateLimiter& limiter() { return limiter_; }
    bool unixSocket() const { return unixSocket_; }

  private:
    void accept();
    void stopAll();

    asio::io_context& io_;
    const Settings& settings_;
    Batcher& batcher_;
    RateLimiter& limiter_;
    bool unixSocket_;
    // Both on a strand of their own, so that a stop and an accept never meet on two threads.
    asio::basic_socket_acceptor<Protocol, Strand> acceptor_;
    Timer retry_;
    std::mutex mutex_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::atomic<bool> stopping_{false};
};

// One client connection, read as it arrives: the head is judged on its own, before any body is
// waited for, and only a whole, valid submission goes to the writer. Nothing here blocks; a
// connection that sends nothing costs a file descriptor and a little memory, not a thread.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, Socket socket, std::string peer)
        : server_(server),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)) {}
    ~Session() { server_.forget(this); }

    void start() {
        if (!server_.unixSocket()) {
            int one = 1;
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        nextRequest();
    }

    // Called on the connection's strand when the service stops.
    void stop() {
        stopping_ = true;
        if (state_ == State::Idle) close();
    }

    Strand executor() { return socket_.get_executor(); }

  private:
    enum class State { Idle, Reading, Storing, Writing, Closed };

    // What the access log line needs beyond the request and response.
    struct Notes {
        bool headDone = false;
        Clock::time_point start;
        std::int64_t arrived = 0;  // when its head was read, µs since 1970
        std::string method, path, address;
        std::int64_t receipt = -1;
        std::string digestPrefix;
    };

    void nextRequest() {
        if (stopping_ || server_.stopping()) return close();
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(maxBodyBytes);
        notes_ = Notes{};
        screened_ = false;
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
        socket_.async_read_some(buffer_.prepare(16384),
                                [self = shared_from_this()](boost::system::error_code error,
                                                            std::size_t size) { self->onRead(error, size); });
    }

    void onRead(boost::system::error_code error, std::size_t size) {
        if (state_ != State::Idle && state_ != State::Reading) return;  // the timer took over
        if (error) return close();  // gone, or cut off mid-request: there is no one to answer
        buffer_.commit(size);
        if (state_ == State::Idle) beginRequest();
        parse();
    }

    void parse() {
        for (;;) {
            boost::system::error_code error;
            std::size_t used = parser_->put(buffer_.data(), error);
            buffer_.consume(used);
            if (error == http::error::need_more) return read();
            if (error) {
                // What followed a request that cannot be read cannot be trusted to start the next one.
                if (parser_->is_header_done() && !notes_.headDone) noteHead();
                bool tooLarge = error == http::error::body_limit;
                return respond({tooLarge ? 413 : 400, tooLarge ? tooBig : badHttp}, true);
            }
            if (parser_->is_header_done() && !screened_) {
                screened_ = true;
                noteHead();
                if (std::optional<Reply> answer = screen()) return respond(*answer, !leaveBodyUnread());
            }
            // Nothing says a body follows, so there is none: it is judged empty now, not waited for.
            if (parser_->is_done()) return handle();
            if (used == 0) return read();  // it waits for more than has arrived
        }
    }

    void noteHead() {
        const auto& head = parser_->get();
        notes_.headDone = true;
        notes_.start = Clock::now();
        notes_.arrived = nowUs();
        notes_.method = std::string(head.method_string());
        notes_.path = pathOf(view(head.target()));
        notes_.address =
            clientAddress(Peer{peer_, std::string(head["X-Real-IP"]), std::string(head["X-Forwarded-For"])},
                          server_.settings().trustedProxies);
    }

    // Everything that the head alone decides, in the order a contestant needs to hear it: after the
    // stage end nothing else matters, and the rate limit counts only requests that could be stored.
    std::optional<Reply> screen() {
        const Settings& settings = server_.settings();
        const auto& head = parser_->get();
        if (notes_.path != "/") return Reply{404, std::string("nie ma takiej strony; ") + onlyPost};
        if (notes_.method != "POST")
            return Reply{405, std::string("niedozwolona metoda; ") + onlyPost, "Allow", "POST"};
        if (settings.stageEndUs && notes_.arrived > *settings.stageEndUs + settings.graceSeconds * 1000000)
            return Reply{403,
                         "przyjmowanie zgłoszeń zakończyło się " + formatUtc(*settings.stageEndUs, false)};
        if (!acceptableContentType(view(head[http::field::content_type])))
            return Reply{415, "nieobsługiwany typ treści; oczekiwano application/json"};
        Framing framing = framingOf(head);
        if (framing.kind == Framing::Invalid) return Reply{400, badHttp};
        if (framing.kind == Framing::Length && framing.length > maxBodyBytes) return Reply{413, tooBig};
        if (!server_.limiter().allow(notes_.address, Clock::now()))
            return Reply{429, "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę", "Retry-After",
                         "1"};
        return std::nullopt;
    }

    // A reply made from the head alone leaves the body, if any, unread. When it has already arrived
    // it is skipped and the connection carries on; otherwise the connection ends with this reply
    // rather than wait for the client. True when skipped.
    bool leaveBodyUnread() {
        Framing framing = framingOf(parser_->get());
        if (framing.kind != Framing::Length || framing.length > maxBodyBytes) return false;
        if (buffer_.size() < framing.length) return false;
        buffer_.consume(static_cast<std::size_t>(framing.length));
        return true;
    }

    void handle() {
        std::optional<std::string> digest = parseBody(parser_->get().body());
        if (!digest)
            return respond(
                {400, "nieprawidłowe zgłoszenie; oczekiwano {\"sha256\":\"<64 cyfry szesnastkowe>\"}"},
                false);
        notes_.digestPrefix = digest->substr(0, 8);
        digest_ = *digest;
        // The store may take its time (a database coming back); that is not the client's to wait out.
        state_ = State::Storing;
        disarm();
        // The work guard keeps the event loop running until the reply is made, even while stopping.
        auto work = asio::require(server_.io().get_executor(), asio::execution::outstanding_work.tracked);
        server_.batcher().submit(Submission{notes_.arrived, *digest, notes_.address},
                                 [self = shared_from_this(), work](std::optional<std::int64_t> receipt) {
                                     asio::dispatch(self->executor(),
                                                    [self, receipt] { self->stored(receipt); });
                                 });
    }

    void stored(std::optional<std::int64_t> receipt) {
        if (!receipt)
            return respond(
                {503, "nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę", "Retry-After", "5"},
                false);
        notes_.receipt = *receipt;
        respond({200, acceptedText(digest_, *receipt, notes_.arrived)}, false);
    }

    void respond(const Reply& reply, bool closeAfter) {
        unsigned version = parser_->is_header_done() ? parser_->get().version() : 11;
        response_.emplace(static_cast<http::status>(reply.status), version);
        response_->set(http::field::content_type, textType);
        if (reply.header) response_->set(reply.header, reply.value);
        response_->body() = reply.text;
        response_->keep_alive(!closeAfter && !stopping_ && !server_.stopping() && parser_->is_header_done() &&
                              parser_->get().keep_alive());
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
        if (error || !response_->keep_alive()) return close();
        nextRequest();
    }

    void log() {
        double milliseconds =
            notes_.headDone ? std::chrono::duration<double, std::milli>(Clock::now() - notes_.start).count()
                            : 0.0;
        // A request too broken to read has no head to say whom it came from; it did not come from the socket.
        std::string address =
            notes_.headDone || server_.unixSocket()
                ? (notes_.headDone ? notes_.address
                                   : clientAddress(Peer{peer_, {}, {}}, server_.settings().trustedProxies))
                : "-";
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

    void arm(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait(
            [self = shared_from_this(), generation = ++generation_](boost::system::error_code error) {
                if (!error && generation == self->generation_) self->expired();
            });
    }
    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    void expired() {
        switch (state_) {
            case State::Idle:
            case State::Writing:
                return close();
            case State::Reading: {
                // Too slow: answered, and the rest of it is not waited for.
                boost::system::error_code ignored;
                socket_.cancel(ignored);
                if (parser_->is_header_done() && !notes_.headDone) noteHead();
                return respond({400, badHttp}, true);
            }
            default:
                return;
        }
    }

    // Ends the connection without discarding a reply still on its way: what the client sent and we
    // did not read would otherwise turn the close into a reset.
    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        disarm();
        boost::system::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        std::array<char, 4096> rest;
        for (int reads = 0;
             reads < 16 && ::recv(socket_.native_handle(), rest.data(), rest.size(), MSG_DONTWAIT) > 0;
             ++reads) {
        }
        socket_.close(ignored);
    }

    Server& server_;
    Socket socket_;
    Timer timer_;
    std::string peer_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::optional<http::response<http::string_body>> response_;
    State state_ = State::Idle;
    bool screened_ = false;
    bool stopping_ = false;
    std::uint64_t generation_ = 0;
    Notes notes_;
    std::string digest_;
};

std::optional<int> Server::listen(const ListenAddress& where) {
    boost::system::error_code error;
    Protocol::endpoint endpoint;
    if (where.unixSocket) {
        endpoint = Protocol::endpoint(asio::local::stream_protocol::endpoint(where.host));
    } else {
        asio::ip::tcp::resolver resolver(io_);
        auto found = resolver.resolve(
            where.host, std::to_string(where.port),
            asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, error);
        if (error || found.empty()) return std::nullopt;
        endpoint = Protocol::endpoint(found.begin()->endpoint());
    }
    acceptor_.open(endpoint.protocol(), error);
    if (error) return std::nullopt;
    if (!where.unixSocket) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    acceptor_.bind(endpoint, error);
    if (error) return std::nullopt;
    // The proxy runs as another user; who may connect is up to the folder the socket is in.
    if (where.unixSocket) ::chmod(where.host.c_str(), 0666);
    // A deep backlog: when the proxy opens many connections at once, none waits for a SYN retry.
    acceptor_.listen(SOMAXCONN, error);
    if (error) return std::nullopt;
    return where.unixSocket ? 0 : portOf(acceptor_.local_endpoint(error));
}

void Server::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code error, Socket socket) {
        if (stopping_ || !acceptor_.is_open()) return;
        if (error) {
            // Out of file descriptors, most likely: try again shortly rather than spin.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](boost::system::error_code) {
                if (!stopping_) accept();
            });
            return;
        }
        boost::system::error_code ignored;
        std::string peer = addressText(socket.remote_endpoint(ignored));
        auto session = std::make_shared<Session>(*this, std::move(socket), std::move(peer));
        {
            std::lock_guard lock(mutex_);
            sessions_.emplace(session.get(), session);
        }
        asio::dispatch(session->executor(), [session] { session->start(); });
        accept();
    });
}

void Server::stopAll() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true)) return;
        for (auto& [pointer, session] : sessions_)
            if (auto alive = session.lock()) open.push_back(std::move(alive));
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (auto& session : open) asio::dispatch(session->executor(), [session] { session->stop(); });
}

// A socket file left by a service that is gone can be removed; one in use cannot.
void removeStaleSocket(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bool inUse = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (!inUse) ::unlink(path.c_str());
}

}  // namespace

int serve(const Settings& settings) {
    // Signals are taken by one thread of ours; every other thread is started with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // sent to ourselves when serving ends otherwise
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is an error return, not the end of the service

    std::unique_ptr<Store> store;
    try {
        store = openStore(settings);
    } catch (const StoreError& error) {
        logLine({{"event", "store_error"}, {"message", error.what()}});
        return 1;
    }
    const int threads = settings.threads;
    asio::io_context io(threads);
    // Each finished batch wakes the event loop once, with every reply of the batch.
    Batcher batcher(
        *store, settings.maxBatch,
        [](const std::string& message) {
            logLine({{"event", "store_error"}, {"message", std::string_view(message)}});
        },
        [&io](std::function<void()> replies) { asio::post(io, std::move(replies)); });
    RateLimiter limiter(settings.rate, settings.burst);
    Server server(io, settings, batcher, limiter);

    ListenAddress listen = parseListen(settings.listen);
    if (listen.unixSocket) removeStaleSocket(listen.host);
    std::optional<int> port = server.listen(listen);
    if (!port) {
        logLine({{"event", "listen_failed"}, {"listen", std::string_view(settings.listen)}});
        return 1;
    }

    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
        int number = 0;
        sigwait(&signals, &number);
        if (number == SIGUSR1) return;
        signalled = true;
        logLine({{"event", "stopping"}, {"signal", std::int64_t{number}}});
        asio::post(io, [&server] { server.stop(); });
    });
    std::string where = listen.unixSocket ? "unix:" + listen.host : listen.host + ":" + std::to_string(*port);
    std::string storeName = store->describe();
    logLine({{"event", "listening"},
             {"listen", std::string_view(where)},
             {"port", std::int64_t{*port}},
             {"store", std::string_view(storeName)},
             {"threads", std::int64_t{threads}}});
    server.start();
    // The loop runs until the stop has closed every connection and every reply is made.
    std::vector<std::thread> loops;
    for (int i = 1; i < threads; ++i) loops.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& loop : loops) loop.join();
    if (!signalled) ::kill(::getpid(), SIGUSR1);
    waiter.join();
    // Nothing is left in the queue: every submission taken was answered. The writer stops.
    batcher.stop();
    if (listen.unixSocket) ::unlink(listen.host.c_str());
    logLine({{"event", "stopped"}});
    return signalled ? 0 : 1;
}

}  // namespace zorvik
