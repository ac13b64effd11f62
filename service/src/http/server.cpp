// `zorvik-service serve`: the listener, the event loop and the stop.
//
// Who owns what, and what runs where:
// - `serve` owns the store, the batcher, the rate limiter, the `Connections` and the `Server`, on its
//   stack; each outlives the event loop, which has returned before any of them goes. Handlers that
//   capture one of them by reference or `this` rely on that, and only they.
// - A connection (`Session`, session.cpp) owns itself: every operation it starts (a read, a write,
//   its timer) holds a shared_ptr to it, and so does its submission while the writer has it. When
//   the last of these ends, the session is gone and its socket closed. `Connections` keeps only
//   weak pointers, to reach the open connections at a stop.
// - Each connection's handlers run on its own strand, one at a time, whichever event-loop thread
//   picks them up; the acceptor and its retry timer have a strand of their own. The writer's
//   answers are posted to the loop once per batch and then dispatched to each connection's strand.
// - No wait is open-ended: each state of a connection has a timer (session.cpp); the store bounds
//   its own waits, and the batcher's queue is bounded in size.
// - A handler that throws (out of memory, say) ends that handler, never the service: the loop is
//   entered again, and the connection it belonged to is closed when nothing holds it any more.
#include "http/server.hpp"

#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "http/rate_limiter.hpp"
#include "http/session.hpp"
#include "log.hpp"
#include "record/receipt.hpp"
#include "record/recorder.hpp"
#include "store/batcher.hpp"
#include "store/store.hpp"

namespace zorvik {
namespace {

// Submissions waiting for the writer beyond those it is storing; past this, 503 at once.
constexpr std::size_t maxQueued = 16384;

// The numeric text of a TCP peer's address.
std::optional<std::string> addressText(const Protocol::endpoint& endpoint) {
    const sockaddr* address = endpoint.data();
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return std::nullopt;
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(address, static_cast<socklen_t>(endpoint.size()), text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return std::nullopt;
    return std::string(text.data());
}

int portOf(const Protocol::endpoint& endpoint) {
    const sockaddr* address = endpoint.data();
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

// Only the proxy may reach the Unix socket: its owner and the group named (nginx's), nobody else.
std::optional<std::string> restrictSocket(const std::string& path, const std::string& group) {
    if (!group.empty()) {
        std::array<char, 4096> scratch{};
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrnam_r(group.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found)
            return "no such group '" + group + "'";
        if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0)
            return "cannot give " + path + " to the group '" + group + "': " + std::strerror(errno);
    }
    if (::chmod(path.c_str(), 0660) != 0) return "cannot restrict " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

class Server {
  public:
    Server(asio::io_context& io, Connections& connections)
        : io_(io),
          connections_(connections),
          acceptor_(asio::make_strand(io)),
          retry_(acceptor_.get_executor()) {}

    // Binds and listens; the port is the one bound (for port 0), or 0 for a Unix socket.
    std::optional<int> listen(const ListenAddress& where, const std::string& socketGroup,
                              std::string& failure);
    void start() {
        asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
    }
    void stop() {
        asio::dispatch(acceptor_.get_executor(), [this] {
            stopping_ = true;
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
            connections_.stopAll();
        });
    }

  private:
    void accept();

    asio::io_context& io_;
    Connections& connections_;
    asio::basic_socket_acceptor<Protocol, Strand> acceptor_;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> retry_;
    bool stopping_ = false;  // on the acceptor's strand
};

std::optional<int> Server::listen(const ListenAddress& where, const std::string& socketGroup,
                                  std::string& failure) {
    boost::system::error_code error;
    Protocol::endpoint endpoint;
    if (where.unixSocket) {
        endpoint = Protocol::endpoint(asio::local::stream_protocol::endpoint(where.host));
    } else {
        asio::ip::tcp::resolver resolver(io_);
        auto found = resolver.resolve(
            where.host, std::to_string(where.port),
            asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, error);
        if (error || found.empty()) {
            failure = error ? error.message() : "no such address";
            return std::nullopt;
        }
        endpoint = Protocol::endpoint(found.begin()->endpoint());
    }
    acceptor_.open(endpoint.protocol(), error);
    if (!error && !where.unixSocket) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (error) {
        failure = error.message();
        return std::nullopt;
    }
    if (where.unixSocket) {
        if (std::optional<std::string> refused = restrictSocket(where.host, socketGroup)) {
            failure = *refused;
            return std::nullopt;
        }
    }
    // A deep backlog: when the proxy opens many connections at once, none waits for a SYN retry.
    acceptor_.listen(SOMAXCONN, error);
    if (error) {
        failure = error.message();
        return std::nullopt;
    }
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
        if (connections_.unixSocket) {
            connections_.start(std::move(socket), {});
        } else {
            // A TCP peer whose address cannot be known (it reset the connection before we took it)
            // cannot be judged, nor trusted: it is closed unanswered.
            boost::system::error_code lookup;
            Protocol::endpoint peer = socket.remote_endpoint(lookup);
            std::optional<std::string> address = lookup ? std::nullopt : addressText(peer);
            if (address) {
                connections_.start(std::move(socket), std::move(*address));
            } else {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
        }
        accept();
    });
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

// Runs the loop until it has nothing left to do; an exception out of a handler is logged and the
// loop goes on.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            logLine({{"event", "handler_failed"}, {"message", std::string_view(error.what())}});
        } catch (...) {
            logLine({{"event", "handler_failed"}, {"message", "unknown exception"}});
        }
    }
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
    // The record starts from what the database holds, before the first submission is taken: a key or
    // a folder that does not work is a reason not to serve at all, not a record that silently lags.
    std::unique_ptr<record::Recorder> recorder;
    Batcher::Seal seal;
    if (!settings.recordDir.empty()) {
        try {
            recorder = std::make_unique<record::Recorder>(
                settings, record::loadSigner(settings.recordKey, record::KeyType::note));
            recorder->start();
            // The writer signs each 200's receipt, after its row is durable: one Ed25519 signature on
            // a thread that serves no connection. Its own copy of the key, as the recorder has.
            auto signer = std::make_shared<record::Signer>(
                record::loadSigner(settings.recordKey, record::KeyType::note));
            seal = [signer](const Submission& submission, std::int64_t receipt) {
                return record::receiptToken(*signer, {.receipt = receipt,
                                                      .receivedUs = submission.receivedUs,
                                                      .digest = submission.digest})
                    .value_or("");
            };
        } catch (const std::exception& error) {
            logLine({{"event", "record_error"}, {"message", std::string_view(error.what())}});
            return 1;
        }
    }
    const int threads = settings.threads;
    asio::io_context io(threads);
    // Each finished batch wakes the event loop once, with every reply of the batch.
    Batcher batcher(
        *store, settings.maxBatch, maxQueued,
        [](const std::string& message) {
            logLine({{"event", "store_error"}, {"message", std::string_view(message)}});
        },
        [&io](std::function<void()> replies) { asio::post(io, std::move(replies)); }, std::move(seal));
    RateLimiter limiter(settings.rate, settings.burst);
    ListenAddress listen = parseListen(settings.listen);
    Connections connections(io, settings, batcher, limiter, listen.unixSocket);
    Server server(io, connections);

    if (listen.unixSocket) removeStaleSocket(listen.host);
    std::string failure;
    std::optional<int> port = server.listen(listen, settings.socketGroup, failure);
    if (!port) {
        logLine({{"event", "listen_failed"},
                 {"listen", std::string_view(settings.listen)},
                 {"message", std::string_view(failure)}});
        return 1;
    }

    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
        int number = 0;
        sigwait(&signals, &number);
        if (number == SIGUSR1) return;
        signalled = true;
        logLine({{"event", "stopping"}, {"signal", std::int64_t{number}}});
        server.stop();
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
    for (int i = 1; i < threads; ++i) loops.emplace_back([&io] { runLoop(io); });
    runLoop(io);
    for (auto& loop : loops) loop.join();
    if (!signalled) ::kill(::getpid(), SIGUSR1);
    waiter.join();
    // Nothing is left in the queue: every submission taken was answered. The writer stops.
    batcher.stop();
    if (recorder) recorder->stop();
    if (listen.unixSocket) ::unlink(listen.host.c_str());
    logLine({{"event", "stopped"}});
    return signalled ? 0 : 1;
}

}  // namespace zorvik
