// Reading a request: the next one on a kept-alive connection (perhaps already in the buffer), its
// head judged as soon as it is whole, and its body read to the end, also when the head alone has
// decided the answer. Within keepAliveTime for the first byte, then requestTime for the whole request.
#include <optional>

#include "http/replies.hpp"
#include "http/session_internal.hpp"
#include "log.hpp"

namespace zorvik {

void Session::nextRequest() {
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

void Session::beginRequest() {
    state_ = State::Reading;
    arm(requestTime);
}

void Session::read() {
    // The reader says Bad before the buffer is full, so there is always room.
    socket_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 16384)),
        [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
            self->onRead(error, size);
        });
}

void Session::onRead(boost::system::error_code error, std::size_t size) {
    if (state_ != State::Idle && state_ != State::Reading) return;  // the timer took over
    if (error) return closeNow();  // gone, or cut off mid-request: there is no one to answer
    buffer_.commit(size);
    if (state_ == State::Idle) beginRequest();
    parse();
}

void Session::parse() {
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

void Session::noteHead() {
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

std::optional<Reply> Session::screen() {
    if (std::optional<Reply> answer = judgeHead(reader_->head(notes_.arrived), connections_.settings))
        return answer;
    if (!connections_.limiter.allow(notes_.address, Clock::now())) return rateLimited();
    return std::nullopt;
}

}  // namespace zorvik
