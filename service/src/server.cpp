#include "server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "batcher.hpp"
#include "checks.hpp"
#include "log.hpp"
#include "rate_limiter.hpp"
#include "store.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

constexpr const char* text_type = "text/plain; charset=utf-8";
constexpr const char* only_post = "zgłoszenia przyjmuje tylko POST /";

// What the access log line needs beyond the request and response. Each request is handled from
// start to end on one thread, so the thread's own copy is the request's.
struct RequestNotes {
    bool started = false;
    std::chrono::steady_clock::time_point start;
    std::int64_t receipt = -1;
    std::string digest_prefix;
    std::int64_t arrived = 0;  // when its head was read, µs since 1970
};
thread_local RequestNotes notes;
// Set while a request is answered when the connection must end with the reply; outlives the notes,
// which the access log clears.
thread_local bool closeAfterReply = false;

using Clock = std::chrono::steady_clock;

// One client connection while one of its requests is served, read through a buffer of our own so
// that the service decides how long it waits: the whole of a request, head and body, must arrive
// within `requestTime` of its first byte, however slowly it trickles in, and a reply that cannot be
// written within `writeTime` ends the connection.
class Connection final : public httplib::Stream {
  public:
    Connection(int socket, Clock::duration requestTime, Clock::duration writeTime)
        : socket_(socket), requestTime_(requestTime), writeTime_(writeTime) {}

    // True when the next request has begun to arrive (or the client has gone, which reading will
    // tell); its time starts now. Never waits.
    bool requestWaiting() {
        if (begin_ == end_) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 0) <= 0) return false;
        }
        deadline_ = Clock::now() + requestTime_;
        return true;
    }

    // Takes a body of `size` bytes off the connection if it has already arrived whole, so that the
    // connection can carry the next request; never waits for it.
    bool skipArrived(std::size_t size) {
        if (size > buffer_.size()) return false;
        if (buffer_.size() - begin_ < size) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ - begin_ < size) {
            if (end_ == buffer_.size()) return false;
            ssize_t got = ::recv(socket_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
            if (got <= 0) return false;
            end_ += static_cast<std::size_t>(got);
        }
        begin_ += size;
        return true;
    }

    bool is_readable() const override { return begin_ != end_ || waitFor(POLLIN, deadline_); }
    bool is_writable() const override { return waitFor(POLLOUT, Clock::now() + writeTime_); }

    ssize_t read(char* destination, std::size_t size) override {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            ssize_t got;
            while ((got = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT)) < 0) {
                if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                    !waitFor(POLLIN, deadline_))
                    return -1;
            }
            if (got == 0) return 0;
            end_ = static_cast<std::size_t>(got);
        }
        std::size_t taken = std::min(size, end_ - begin_);
        std::memcpy(destination, buffer_.data() + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* source, std::size_t size) override {
        Clock::time_point due = Clock::now() + writeTime_;
        ssize_t sent;
        while ((sent = ::send(socket_, source, size, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0) {
            if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !waitFor(POLLOUT, due))
                return -1;
        }
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    int socket() const override { return socket_; }

    // Ends the connection without discarding a reply still on its way: what the client sent and we
    // did not read would otherwise turn the close into a reset.
    void close() {
        ::shutdown(socket_, SHUT_WR);
        std::array<char, 4096> rest;
        for (int reads = 0; reads < 16 && ::recv(socket_, rest.data(), rest.size(), MSG_DONTWAIT) > 0;
             ++reads) {
        }
        ::close(socket_);
    }

  private:
    static int milliseconds(Clock::duration duration) {
        auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
        return static_cast<int>(std::clamp<decltype(count)>(count, 0, 1 << 30));
    }

    bool waitFor(short events, Clock::time_point until) const {
        for (;;) {
            pollfd wait{socket_, events, 0};
            int ready = ::poll(&wait, 1, milliseconds(until - Clock::now()));
            if (ready > 0) return true;
            if (ready == 0 || errno != EINTR) return false;
        }
    }

    template <typename Query>
    void address(Query query, std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (query(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
        if (storage.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        else if (storage.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        else
            return;  // a Unix socket has no address; the peer is trusted as such
        std::array<char, NI_MAXHOST> text{};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, text.data(), text.size(), nullptr, 0,
                          NI_NUMERICHOST) == 0)
            ip = text.data();
    }

    int socket_;
    Clock::duration requestTime_, writeTime_;
    Clock::time_point deadline_ = Clock::now();
    std::array<char, 16384> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

thread_local Connection* currentConnection = nullptr;

// What the head says of the body: how many bytes follow, that chunks follow, or that it cannot be read.
struct Framing {
    enum Kind { Length, Chunked, Invalid } kind = Length;
    std::uint64_t length = 0;
};

Framing framingOf(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) {
        // Only chunked can be read; anything else leaves the body's end unknown (RFC 9112, 6.3).
        if (common::asciiLowerCase(common::trim(req.get_header_value("Transfer-Encoding"))) == "chunked")
            return {Framing::Chunked, 0};
        return {Framing::Invalid, 0};
    }
    if (!req.has_header("Content-Length")) return {Framing::Length, 0};  // no body at all
    std::string_view text = common::trim(req.get_header_value("Content-Length"));
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return {Framing::Invalid, 0};
    return {Framing::Length, length};
}

void reply(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, text_type);
}

Peer peer_of(const httplib::Request& req) {
    return Peer{req.remote_addr, req.get_header_value("X-Real-IP"), req.get_header_value("X-Forwarded-For")};
}

class Handlers {
  public:
    Handlers(const Settings& settings, Batcher& batcher, RateLimiter& limiter)
        : settings_(settings),
          batcher_(batcher),
          limiter_(limiter),
          unix_socket_(parse_listen(settings.listen).unix_socket) {}

    // Everything that the head alone decides, in the order a contestant needs to hear it: after the
    // stage end nothing else matters, and the rate limit counts only requests that could be stored.
    // True when answered, in which case the body is never read.
    bool screen(const httplib::Request& req, httplib::Response& res) {
        notes.arrived = now_us();
        if (req.path != "/") return reply(res, 404, std::string("nie ma takiej strony; ") + only_post), true;
        if (req.method != "POST") {
            res.set_header("Allow", "POST");
            return reply(res, 405, std::string("niedozwolona metoda; ") + only_post), true;
        }
        if (settings_.stage_end_us &&
            notes.arrived > *settings_.stage_end_us + settings_.grace_seconds * 1000000)
            return reply(
                       res, 403,
                       "przyjmowanie zgłoszeń zakończyło się " + format_utc(*settings_.stage_end_us, false)),
                   true;
        if (!acceptable_content_type(req.get_header_value("Content-Type")))
            return reply(res, 415, "nieobsługiwany typ treści; oczekiwano application/json"), true;
        Framing framing = framingOf(req);
        if (framing.kind == Framing::Invalid) return reply(res, 400, "nieprawidłowe żądanie HTTP"), true;
        if (framing.kind == Framing::Length && framing.length > max_body_bytes)
            return reply(res, 413, "zgłoszenie jest za duże (najwyżej 1 KiB)"), true;
        std::string address = client_address(peer_of(req), settings_.trusted_proxies);
        if (!limiter_.allow(address, std::chrono::steady_clock::now())) {
            res.set_header("Retry-After", "1");
            return reply(res, 429, "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę"), true;
        }
        return false;
    }

    // The body, once the head has passed screen().
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::int64_t arrived = notes.arrived;
        std::string address = client_address(peer_of(req), settings_.trusted_proxies);
        std::optional<std::string> digest = parse_body(req.body);
        if (!digest)
            return reply(res, 400,
                         "nieprawidłowe zgłoszenie; oczekiwano {\"sha256\":\"<64 cyfry szesnastkowe>\"}");
        notes.digest_prefix = digest->substr(0, 8);
        std::optional<std::int64_t> receipt = batcher_.submit(Submission{arrived, *digest, address});
        if (!receipt) {
            res.set_header("Retry-After", "5");
            return reply(res, 503, "nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę");
        }
        notes.receipt = *receipt;
        reply(res, 200, accepted_text(*digest, *receipt, arrived));
    }

    // Replies the library makes itself (an unreadable request, a chunked body over the limit) get the
    // same kind of short Polish text. Whatever followed such a request cannot be trusted to start
    // the next one, so the connection ends with the reply.
    void complete_error(httplib::Response& res) {
        if (!res.body.empty()) return;
        closeAfterReply = true;
        if (res.status == 413) return reply(res, 413, "zgłoszenie jest za duże (najwyżej 1 KiB)");
        if (res.status == 400) return reply(res, 400, "nieprawidłowe żądanie HTTP");
        reply(res, res.status, "błąd HTTP " + std::to_string(res.status));
    }

    void log(const httplib::Request& req, const httplib::Response& res) {
        double milliseconds =
            notes.started
                ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - notes.start)
                      .count()
                : 0.0;
        // A request too broken to read leaves no peer address behind; it did not come from the socket.
        std::string address = req.remote_addr.empty() && !unix_socket_
                                  ? "-"
                                  : client_address(peer_of(req), settings_.trusted_proxies);
        LogField receipt{"receipt", nullptr}, digest{"sha256", nullptr};
        if (notes.receipt >= 0) receipt.value = notes.receipt;
        if (!notes.digest_prefix.empty()) digest.value = std::string_view(notes.digest_prefix);
        log_line({{"address", std::string_view(address)},
                  {"method", std::string_view(req.method)},
                  {"path", std::string_view(req.path)},
                  {"status", std::int64_t{res.status}},
                  {"duration_ms", milliseconds},
                  receipt,
                  digest});
        notes = RequestNotes{};
    }

  private:
    const Settings& settings_;
    Batcher& batcher_;
    RateLimiter& limiter_;
    bool unix_socket_;
};

// Connections between requests wait here, all of them on one thread, rather than each holding a
// worker: a client that opens connections and sends nothing, or nothing more, costs a file
// descriptor, not one of the `threads`. When a request begins to arrive the connection goes back to
// a worker; after `keepAlive` of silence it is closed.
class IdleConnections {
  public:
    using Resume = std::function<void(int socket, std::size_t requestsLeft)>;

    IdleConnections(Clock::duration keepAlive, Resume resume)
        : keepAlive_(keepAlive),
          resume_(std::move(resume)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)),
          wake_(::eventfd(0, EFD_CLOEXEC)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
        thread_ = std::thread([this] { run(); });
    }
    ~IdleConnections() {
        stop();
        ::close(epoll_);
        ::close(wake_);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    void park(int socket, std::size_t requestsLeft) {
        std::lock_guard lock(mutex_);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = socket;
        if (stopping_ || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
            ::close(socket);
            return;
        }
        waiting_[socket] = Waiting{Clock::now() + keepAlive_, requestsLeft};
    }

    // Closes every waiting connection, and any parked later, and stops resuming them.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Waiting {
        Clock::time_point until;
        std::size_t requestsLeft;
    };

    void run() {
        std::array<epoll_event, 256> events;
        std::vector<std::pair<int, std::size_t>> ready;
        for (;;) {
            // Silence is checked for twice a second; a connection may idle up to half a second more.
            int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 500);
            ready.clear();
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    for (const auto& [socket, waiting] : waiting_) ::close(socket);
                    waiting_.clear();
                    return;
                }
                for (int i = 0; i < count; ++i) {
                    auto found = waiting_.find(events[static_cast<std::size_t>(i)].data.fd);
                    if (found == waiting_.end()) continue;
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->first, nullptr);
                    ready.emplace_back(found->first, found->second.requestsLeft);
                    waiting_.erase(found);
                }
                Clock::time_point now = Clock::now();
                std::erase_if(waiting_, [&](const auto& entry) {
                    if (entry.second.until > now) return false;
                    ::close(entry.first);  // also takes it out of the epoll set
                    return true;
                });
            }
            for (const auto& [socket, left] : ready) resume_(socket, left);
        }
    }

    Clock::duration keepAlive_;
    Resume resume_;
    int epoll_, wake_;
    std::mutex mutex_;
    std::unordered_map<int, Waiting> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

class Server : public httplib::Server {
  public:
    explicit Server(std::size_t threads)
        : idle_(std::chrono::seconds(5), [this](int socket, std::size_t left) {
              workers_->enqueue([this, socket, left] { serveConnection(socket, left); });
          }) {
        new_task_queue = [this, threads] {
            workers_ = new httplib::ThreadPool(threads);
            return workers_;
        };
        set_keep_alive_timeout(5);
    }

    // The library listens with a backlog of 5; when the proxy opens many connections at once the
    // rest would wait a whole SYN retry (1 s). Listening again on the bound socket only deepens it.
    void deepen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

    // Connections waiting for their next request end now; requests being served finish. Called
    // before stop(), so that nothing is handed to the workers once they are shutting down.
    void closeIdle() { idle_.stop(); }

  private:
    bool process_and_close_socket(int socket) override {
        return serveConnection(socket, keep_alive_max_count_);
    }

    // The library's own connection loop would wait for a body that a request without Content-Length
    // never sends, and keeps a thread on every idle connection; this one reads through Connection,
    // lets a reply made before the body was read end the connection, and parks the connection as
    // soon as no request is under way.
    bool serveConnection(int socket, std::size_t requestsLeft) {
        using std::chrono::seconds;
        Connection connection(socket, seconds(read_timeout_sec_), seconds(write_timeout_sec_));
        currentConnection = &connection;
        bool served = true;
        for (; requestsLeft > 0 && svr_sock_ != INVALID_SOCKET; --requestsLeft) {
            if (!connection.requestWaiting()) {
                currentConnection = nullptr;
                idle_.park(socket, requestsLeft);
                return served;
            }
            bool closedByClient = false;
            closeAfterReply = false;
            served = process_request(connection, requestsLeft == 1, closedByClient, nullptr);
            if (!served || closedByClient || closeAfterReply) break;
        }
        currentConnection = nullptr;
        connection.close();
        return served;
    }

    httplib::TaskQueue* workers_ = nullptr;  // owned by the library while it listens
    IdleConnections idle_;
};

// A reply made from the head alone leaves the body, if any, unread. When it is already here it is
// skipped and the connection carries on; otherwise the connection ends with this reply rather than
// wait for the client.
void leaveBodyUnread(const httplib::Request& req) {
    Framing framing = framingOf(req);
    bool skipped =
        framing.kind == Framing::Length &&
        (framing.length == 0 || (currentConnection && framing.length <= max_body_bytes &&
                                 currentConnection->skipArrived(static_cast<std::size_t>(framing.length))));
    if (!skipped) closeAfterReply = true;
}

// A socket file left by a service that is gone can be removed; one in use cannot.
void remove_stale_socket(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bool in_use = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (!in_use) ::unlink(path.c_str());
}

}  // namespace

int serve(const Settings& settings) {
    // Signals are taken by one thread of ours; every other thread, including the library's, is
    // started with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // sent to ourselves when listening fails
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is an error return, not the end of the service

    std::unique_ptr<Store> store;
    try {
        store = open_store(settings);
    } catch (const StoreError& error) {
        log_line({{"event", "store_error"}, {"message", error.what()}});
        return 1;
    }
    Batcher batcher(*store, settings.max_batch, [](const std::string& message) {
        log_line({{"event", "store_error"}, {"message", std::string_view(message)}});
    });
    RateLimiter limiter(settings.rate, settings.burst);
    Handlers handlers(settings, batcher, limiter);

    const int threads = settings.threads;
    Server server(static_cast<std::size_t>(threads));
    server.set_payload_max_length(max_body_bytes);
    server.set_keep_alive_max_count(100000);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    server.set_tcp_nodelay(true);
    auto handle = [&handlers](const httplib::Request& req, httplib::Response& res) {
        handlers.handle(req, res);
    };
    server.Post(".*", handle);  // only a POST / that passed screen() gets this far
    server.set_pre_routing_handler([&handlers](const httplib::Request& req, httplib::Response& res) {
        notes = RequestNotes{true, std::chrono::steady_clock::now(), -1, {}, 0};
        if (handlers.screen(req, res)) {
            leaveBodyUnread(req);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing says a body follows, so there is none: it is judged empty now, not waited for.
        if (framingOf(req).kind == Framing::Length && framingOf(req).length == 0) {
            handlers.handle(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (!closeAfterReply) return;
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
    });
    server.set_error_handler(
        [&handlers](const httplib::Request&, httplib::Response& res) { handlers.complete_error(res); });
    server.set_logger(
        [&handlers](const httplib::Request& req, const httplib::Response& res) { handlers.log(req, res); });

    ListenAddress listen = parse_listen(settings.listen);
    int port = listen.port;
    bool bound;
    if (listen.unix_socket) {
        remove_stale_socket(listen.host);
        server.set_address_family(AF_UNIX);
        bound = server.bind_to_port(listen.host, 80);
        // The proxy runs as another user; who may connect is up to the folder the socket is in.
        if (bound) ::chmod(listen.host.c_str(), 0666);
    } else if (port == 0) {
        port = server.bind_to_any_port(listen.host);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(listen.host, port);
    }
    if (bound) server.deepen_backlog();
    if (!bound) {
        log_line({{"event", "listen_failed"}, {"listen", std::string_view(settings.listen)}});
        return 1;
    }

    std::atomic<bool> signalled{false}, listen_returned{false};
    std::thread waiter([&] {
        int number = 0;
        sigwait(&signals, &number);
        if (number != SIGUSR1) {
            signalled = true;
            log_line({{"event", "stopping"}, {"signal", std::int64_t{number}}});
        }
        // A signal just before listening began finds nothing to stop yet; keep at it until it has.
        while (!listen_returned) {
            server.closeIdle();
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::string where = listen.unix_socket ? "unix:" + listen.host : listen.host + ":" + std::to_string(port);
    std::string store_name = store->describe();
    log_line({{"event", "listening"},
              {"listen", std::string_view(where)},
              {"port", std::int64_t{port}},
              {"store", std::string_view(store_name)},
              {"threads", std::int64_t{threads}}});
    bool listened = server.listen_after_bind();
    listen_returned = true;
    if (!signalled) ::kill(::getpid(), SIGUSR1);
    waiter.join();
    // The library has finished every request it took; the writer stores anything still queued.
    batcher.stop();
    if (listen.unix_socket) ::unlink(listen.host.c_str());
    log_line({{"event", "stopped"}});
    return listened || signalled ? 0 : 1;
}

}  // namespace zorvik
