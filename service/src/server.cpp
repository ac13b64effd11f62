#include "server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "batcher.hpp"
#include "checks.hpp"
#include "log.hpp"
#include "rate_limiter.hpp"
#include "store.hpp"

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
};
thread_local RequestNotes notes;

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

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::int64_t arrived = now_us();
        if (req.path != "/") return reply(res, 404, std::string("nie ma takiej strony; ") + only_post);
        if (req.method != "POST") {
            res.set_header("Allow", "POST");
            return reply(res, 405, std::string("niedozwolona metoda; ") + only_post);
        }
        std::string address = client_address(peer_of(req), settings_.trusted_proxies);
        if (!limiter_.allow(address, std::chrono::steady_clock::now())) {
            res.set_header("Retry-After", "1");
            return reply(res, 429, "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę");
        }
        if (settings_.stage_end_us && arrived > *settings_.stage_end_us + settings_.grace_seconds * 1000000)
            return reply(
                res, 403,
                "przyjmowanie zgłoszeń zakończyło się " + format_utc(*settings_.stage_end_us, false));
        if (!acceptable_content_type(req.get_header_value("Content-Type")))
            return reply(res, 415, "nieobsługiwany typ treści; oczekiwano application/json");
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

    // Replies the library makes itself (an unreadable request, a body over the limit, a method it
    // has no route for) get the same kind of short Polish text.
    void complete_error(const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 413) return reply(res, 413, "zgłoszenie jest za duże (najwyżej 1 KiB)");
        if ((res.status == 400 || res.status == 404) && (req.method == "TRACE" || req.method == "CONNECT")) {
            Handlers::handle(req, res);
            return;
        }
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

// The library listens with a backlog of 5; when the proxy opens many connections at once the rest
// would wait a whole SYN retry (1 s). Listening again on the bound socket only deepens the queue.
class Server : public httplib::Server {
  public:
    void deepen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
};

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

    Server server;
    const int threads = settings.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server.set_payload_max_length(max_body_bytes);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    server.set_tcp_nodelay(true);
    auto handle = [&handlers](const httplib::Request& req, httplib::Response& res) {
        handlers.handle(req, res);
    };
    server.Post(".*", handle)
        .Get(".*", handle)
        .Put(".*", handle)
        .Patch(".*", handle)
        .Delete(".*", handle)
        .Options(".*", handle);
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        notes = RequestNotes{true, std::chrono::steady_clock::now(), -1, {}};
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([&handlers](const httplib::Request& req, httplib::Response& res) {
        handlers.complete_error(req, res);
    });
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
