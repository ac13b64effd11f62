// `zorvik-service witness serve`: the listener, its connections, and the witness's state.
//
// Who owns what, and what runs where:
// - `serveWitness` owns the `Witness` (keys, state) and the `Listener` on its stack; both outlive the
//   event loop, which has returned before either goes.
// - A connection owns itself: each operation it starts holds a shared_ptr to it, and when the last
//   ends, the connection is gone and its socket closed. Its handlers run on its own strand.
// - Every wait has a timer (the tcp_stream's): a whole request within requestTime of the wait for
//   it (an idle kept-alive connection included), the reply within requestTime, and the lingering
//   close within lingerTime. A slow client costs a timer and its buffer, never a thread; the buffer
//   and the body are bounded, and so is the number of connections.
// - The state is one file a log, `logs/<SHA-256 of the origin, hex>`, holding the last checkpoint
//   cosigned for it (its note, the cosignature included). `Witness::mutex_` is held from reading
//   that file to the durable write of the next, so no two requests interleave their check and their
//   write; the folder's lock file keeps a second witness process off the same state. A request is
//   answered 200 only once its checkpoint is on disk, so after a kill -9 the witness starts from the
//   last tree it told anyone it cosigned, or a later one it was about to tell.
#include "record/witness_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // for Asio 1.74, whose awaitable.hpp uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/files.hpp"
#include "base/parser.hpp"
#include "config.hpp"
#include "log.hpp"
#include "record/add_checkpoint.hpp"
#include "record/durable.hpp"
#include "record/publisher.hpp"
#include "record/recorder.hpp"
#include "text.hpp"

namespace zorvik::record {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto requestTime = std::chrono::seconds(10);
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t maxHeadBytes = 8192;
constexpr std::size_t maxConnections = 256;
constexpr int threads = 2;  // one may sit in fsync while the other reads
constexpr std::string_view plainType = "text/plain; charset=utf-8";

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType;
};

std::string originFile(std::string_view origin) {
    const Hash hash = sha256({reinterpret_cast<const unsigned char*>(origin.data()), origin.size()});
    return common::hexEncode(std::span<const unsigned char>(hash.data(), hash.size()));
}

std::uint64_t nowSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// The state folder, locked for this process's life.
class Ledger {
  public:
    explicit Ledger(const std::filesystem::path& folder) : folder_(folder) {
        std::error_code error;
        std::filesystem::create_directories(folder_ / "logs", error);
        if (error) throw RecordError("cannot make " + (folder_ / "logs").string() + ": " + error.message());
        lock_ = ::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ < 0)
            throw RecordError("cannot open " + (folder_ / "lock").string() + ": " + std::strerror(errno));
        if (::flock(lock_, LOCK_EX | LOCK_NB) != 0)
            throw RecordError("another witness holds the state in " + folder_.string());
    }
    ~Ledger() { ::close(lock_); }
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // The note last cosigned for `origin`, nothing when none was. A file that is there and cannot be
    // read throws: taking it for "never cosigned" would let the log roll the witness back.
    std::optional<std::string> lastNote(const std::string& origin) const {
        const std::filesystem::path path = folder_ / "logs" / originFile(origin);
        std::error_code error;
        if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
        std::optional<std::string> text = readWhole(path);
        if (!text) throw RecordError("cannot read " + path.string());
        return text;
    }

    void keep(const std::string& origin, const std::string& note) {
        writeDurably(folder_ / "logs" / originFile(origin), note);
    }

    // Both checkpoints, under a name of the offered one's own: the same fork offered again is kept once.
    void keepEvidence(const std::string& origin, const std::string& cosigned, const std::string& offered) {
        const Hash hash = sha256({reinterpret_cast<const unsigned char*>(offered.data()), offered.size()});
        const std::filesystem::path folder =
            folder_ / "evidence" / originFile(origin) /
            common::hexEncode(std::span<const unsigned char>(hash.data(), 16));
        writeDurably(folder / "cosigned", cosigned);
        writeDurably(folder / "offered", offered);
    }

  private:
    std::filesystem::path folder_;
    int lock_ = -1;
};

class Witness {
  public:
    Witness(Signer signer, LogKeys logs, const std::filesystem::path& stateDir)
        : signer_(std::move(signer)), logs_(std::move(logs)), ledger_(stateDir) {}

    Reply addCheckpoint(std::string_view body) {
        std::variant<WitnessAnswer, AddCheckpointRequest> screened = screenAddCheckpoint(body, logs_);
        if (const WitnessAnswer* answer = std::get_if<WitnessAnswer>(&screened)) return replyOf(*answer);
        const AddCheckpointRequest& request = std::get<AddCheckpointRequest>(screened);
        const std::string& origin = request.checkpoint.origin;
        try {
            std::lock_guard lock(mutex_);
            std::optional<std::string> lastText = ledger_.lastNote(origin);
            std::optional<Checkpoint> last;
            if (lastText) {
                std::optional<Note> note = parseNote(*lastText);
                last = note ? parseCheckpoint(note->body) : std::nullopt;
                if (!last || last->origin != origin)
                    throw RecordError("the state of " + origin + " holds no checkpoint of it");
            }
            WitnessAnswer answer = judgeAddCheckpoint(request, last);
            if (answer.keepEvidence) ledger_.keepEvidence(origin, *lastText, noteText(request.note));
            if (answer.status != 200) return replyOf(answer);
            Note cosigned = cosignedNote(request, logs_, signer_, nowSeconds());
            ledger_.keep(origin, noteText(cosigned));
            return {.status = 200, .body = signatureLine(cosigned.signatures.back()), .contentType = {}};
        } catch (const std::exception& error) {
            logLine({{"event", "state_error"}, {"message", std::string_view(error.what())}});
            return {.status = 500, .body = "the witness cannot keep its state\n", .contentType = {}};
        }
    }

  private:
    static Reply replyOf(const WitnessAnswer& answer) {
        return {.status = answer.status, .body = answer.body, .contentType = answer.contentType};
    }

    Signer signer_;
    LogKeys logs_;
    std::mutex mutex_;  // held across each log's check and write
    Ledger ledger_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(asio::ip::tcp::socket socket, Witness& witness, std::atomic<std::size_t>& open,
               std::string peer)
        : stream_(std::move(socket)),
          witness_(witness),
          open_(open),
          peer_(std::move(peer)),
          buffer_(maxHeadBytes + maxAddCheckpointBytes) {}
    ~Connection() { --open_; }

    void start() { readRequest(); }

  private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(maxHeadBytes);
        parser_->body_limit(maxAddCheckpointBytes);
        stream_.expires_after(requestTime);
        parse();  // the next request may be here already
    }

    // Not Beast's own read: it puts whatever has come into the parser, and 1.74's assertion on a
    // chunked body's end would abort the witness (base/parser.hpp).
    void parse() {
        for (;;) {
            if (parser_->is_done()) return onRead({});
            beast::error_code error;
            const std::size_t used = putBytes(*parser_, buffer_.data(), error);
            buffer_.consume(used);
            if (error == http::error::need_more || (!error && used == 0)) break;
            if (error) return onRead(error);
        }
        if (buffer_.size() >= buffer_.max_size()) return onRead(http::error::buffer_overflow);
        stream_.async_read_some(
            buffer_.prepare(std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 16384)),
            [self = shared_from_this()](beast::error_code error, std::size_t size) {
                self->buffer_.commit(size);
                if (error == asio::error::eof)
                    error = self->parser_->got_some() || self->buffer_.size() > 0
                                ? http::error::partial_message
                                : http::error::end_of_stream;
                if (error) return self->onRead(error);
                self->parse();
            });
    }

    void onRead(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::connection_reset || error == asio::error::operation_aborted ||
            (error && !parser_->is_header_done() && buffer_.size() == 0))
            return close();  // gone, or silent: nobody to answer
        started_ = Clock::now();
        if (error == http::error::body_limit) return respond({413, "the body is too large\n", {}}, true);
        if (error) return respond({400, "not an HTTP request\n", {}}, true);
        const auto& request = parser_->get();
        method_ = std::string(request.method_string());
        path_ = std::string(request.target());
        if (request.target() != "/add-checkpoint") return respond({404, "no such page\n", {}}, false);
        if (request.method() != http::verb::post) return respond({405, "POST only\n", {}}, false);
        respond(witness_.addCheckpoint(request.body()), false);
    }

    void respond(Reply reply, bool closeAfter) {
        const bool headRead = parser_->is_header_done();
        response_.emplace(static_cast<http::status>(reply.status), headRead ? parser_->get().version() : 11);
        const std::string& type = reply.contentType.empty() ? std::string(plainType) : reply.contentType;
        response_->set(http::field::content_type, type);
        if (reply.status == 405) response_->set(http::field::allow, "POST");
        response_->body() = std::move(reply.body);
        response_->keep_alive(!closeAfter && headRead && parser_->get().keep_alive());
        response_->prepare_payload();
        stream_.expires_after(requestTime);
        http::async_write(
            stream_, *response_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->written(error); });
    }

    void written(beast::error_code error) {
        const double milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        logLine({{"address", std::string_view(peer_)},
                 {"method", std::string_view(method_)},
                 {"path", std::string_view(path_)},
                 {"status", std::int64_t{response_->result_int()}},
                 {"duration_ms", milliseconds}});
        if (error) return close();
        if (!response_->keep_alive()) return linger();
        method_.clear();
        path_.clear();
        readRequest();
    }

    // Our side shut, what the client still sends read and dropped, so that it reads the reply
    // instead of a reset.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        stream_.expires_after(lingerTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    if (error) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    Witness& witness_;
    std::atomic<std::size_t>& open_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    Clock::time_point started_ = Clock::now();
    std::string method_, path_;
    std::array<char, 4096> discard_{};
};

class Listener {
  public:
    Listener(asio::io_context& io, Witness& witness, std::atomic<std::size_t>& open)
        : io_(io), witness_(witness), open_(open), acceptor_(asio::make_strand(io)) {}

    // The port bound, or nothing with `failure` said.
    std::optional<int> listen(const std::string& where, std::string& failure) {
        const ListenAddress address = parseListen(where);
        if (address.unixSocket) {
            failure = "the witness listens on TCP (host:port)";
            return std::nullopt;
        }
        boost::system::error_code error;
        asio::ip::tcp::resolver resolver(io_);
        auto found =
            resolver.resolve(address.host, std::to_string(address.port),
                             asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service |
                                 asio::ip::tcp::resolver::numeric_host,
                             error);
        if (error || found.empty()) {
            failure = error ? error.message() : "no such address";
            return std::nullopt;
        }
        const asio::ip::tcp::endpoint endpoint = found.begin()->endpoint();
        acceptor_.open(endpoint.protocol(), error);
        if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(SOMAXCONN, error);
        if (error) {
            failure = error.message();
            return std::nullopt;
        }
        return acceptor_.local_endpoint().port();
    }

    void start() {
        asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
    }
    void stop() {
        asio::dispatch(acceptor_.get_executor(), [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
    }

  private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](boost::system::error_code error, asio::ip::tcp::socket socket) {
                                   if (!acceptor_.is_open()) return;
                                   if (!error) {
                                       boost::system::error_code lookup;
                                       const auto peer = socket.remote_endpoint(lookup);
                                       // Past the cap a new connection is closed unanswered: the ones under
                                       // way keep their room.
                                       if (!lookup && open_ < maxConnections) {
                                           ++open_;
                                           std::make_shared<Connection>(std::move(socket), witness_, open_,
                                                                        peer.address().to_string())
                                               ->start();
                                       }
                                   }
                                   accept();
                               });
    }

    asio::io_context& io_;
    Witness& witness_;
    std::atomic<std::size_t>& open_;
    asio::ip::tcp::acceptor acceptor_;
};

LogKeys logsOf(const WitnessServeOptions& options) {
    LogKeys logs;
    if (!options.logPolicy.empty()) {
        std::optional<std::string> text = readWhole(options.logPolicy);
        if (!text) throw RecordError("cannot read " + options.logPolicy);
        std::string failure;
        std::optional<LogKeys> policy = parseLogPolicy(*text, failure);
        if (!policy) throw RecordError(options.logPolicy + ": " + failure);
        logs = std::move(*policy);
    }
    for (const std::string& key : options.logKeys) {
        std::optional<Verifier> verifier = parseVerifier(key);
        if (!verifier || verifier->type != KeyType::note)
            throw RecordError("--log-key: not a log's verifier key");
        logs[verifier->name].push_back(*verifier);
    }
    if (logs.empty()) throw RecordError("no log to witness: give --log-policy FILE or --log-key KEY");
    return logs;
}

}  // namespace

int serveWitness(const WitnessServeOptions& options, std::ostream& err) {
    // Signals are taken by the loop's signal set; SIGPIPE is an error return, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Witness> witness;
    try {
        if (options.stateDir.empty()) throw RecordError("--state-dir: where the witness keeps its state");
        witness = std::make_unique<Witness>(loadSigner(options.witnessKey, KeyType::cosignature),
                                            logsOf(options), options.stateDir);
    } catch (const std::exception& error) {
        err << "zorvik-service witness serve: " << error.what() << "\n";
        return 2;
    }
    // Declared before the loop: a connection the loop still holds at its end counts itself out here.
    std::atomic<std::size_t> open{0};
    asio::io_context io(threads);
    Listener listener(io, *witness, open);
    std::string failure;
    std::optional<int> port;
    try {
        port = listener.listen(options.listen, failure);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!port) {
        err << "zorvik-service witness serve: cannot listen on " << options.listen << ": " << failure << "\n";
        return 2;
    }
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code error, int number) {
        if (error) return;
        logLine({{"event", "stopping"}, {"signal", std::int64_t{number}}});
        listener.stop();
        io.stop();  // a reply under way is lost; its checkpoint, when cosigned, is already on disk
    });
    const ListenAddress address = parseListen(options.listen);
    const std::string where = address.host + ":" + std::to_string(*port);
    logLine({{"event", "listening"}, {"listen", std::string_view(where)}, {"port", std::int64_t{*port}}});
    listener.start();
    auto run = [&io] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& error) {
                logLine({{"event", "handler_failed"}, {"message", std::string_view(error.what())}});
            }
        }
    };
    std::vector<std::thread> loops;
    for (int i = 1; i < threads; ++i) loops.emplace_back(run);
    run();
    for (auto& loop : loops) loop.join();
    logLine({{"event", "stopped"}});
    flushLog();
    return 0;
}

}  // namespace zorvik::record
