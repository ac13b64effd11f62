// The connections of `zorvik-service serve`: what they share, and how one starts. The rules of who
// owns a connection and which strand runs what are written at the top of server.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>  // for Asio 1.74, whose awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>

#include "config.hpp"
#include "http/rate_limiter.hpp"
#include "store/batcher.hpp"

namespace zorvik {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Protocol = asio::generic::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<Protocol, Strand>;

class Session;

// Everything the connections share: the settings, the store's writer, the rate limit, the kind of
// listener, and the list of open connections that a stop has to reach.
class Connections {
  public:
    Connections(asio::io_context& io, const Settings& settings, Batcher& batcher, RateLimiter& limiter,
                bool unixSocket)
        : io(io), settings(settings), batcher(batcher), limiter(limiter), unixSocket(unixSocket) {}

    // Serves a connection just accepted; the session keeps itself alive from here on. `peer` is the
    // numeric address of a TCP peer, and empty for the Unix socket.
    void start(Socket socket, std::string peer);
    // No new requests: connections waiting for one close now, requests under way are answered and
    // their connections then closed.
    void stopAll();
    bool stopping() const { return stopping_; }
    void forget(Session* session);

    asio::io_context& io;
    const Settings& settings;
    Batcher& batcher;
    RateLimiter& limiter;
    // Trust comes from the kind of listener: only the proxy can reach the Unix socket.
    const bool unixSocket;

  private:
    std::mutex mutex_;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zorvik
