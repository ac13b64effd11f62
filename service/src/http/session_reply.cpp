// Replying: one reply per request, written within requestTime, then its access log line. A reply
// that keeps the connection alive leads to the next request; one that ends it leads to the lingering
// close: our side is shut, and what the client still sends is read and dropped until it closes too,
// or for at most lingerTime, so that the client reads the reply instead of a reset.
#include "http/replies.hpp"
#include "http/session_internal.hpp"
#include "log.hpp"

namespace zorvik {

void Session::respond(const Reply& reply, bool closeAfter) {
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
    http::async_write(
        socket_, *response_,
        [self = shared_from_this()](boost::system::error_code error, std::size_t) { self->written(error); });
}

void Session::written(boost::system::error_code error) {
    log();
    if (state_ != State::Writing) return;  // closed while the reply was on its way
    if (error) return closeNow();
    if (!response_->keep_alive()) return linger();
    nextRequest();
}

void Session::log() {
    double milliseconds = notes_.headDone
                              ? std::chrono::duration<double, std::milli>(Clock::now() - notes_.start).count()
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

void Session::linger() {
    state_ = State::Lingering;
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    arm(lingerTime);
    drain();
}

void Session::drain() {
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                                if (self->state_ != State::Lingering) return;
                                if (error) return self->closeNow();  // the client's end too, or a reset
                                self->drain();
                            });
}

}  // namespace zorvik
