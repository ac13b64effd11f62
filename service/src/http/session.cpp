// A connection's life, apart from its requests: its start, its stop, its one timer, and its close.
// The states, what each waits for and the bound on each wait are listed in session_internal.hpp; who
// owns a session and which strand runs it, at the top of server.cpp. In short: a session owns itself
// (each operation it starts holds a shared_ptr to it), every handler of it runs on its socket's
// strand, and expired() decides what the end of each state's wait means.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "http/session_internal.hpp"

namespace zorvik {

void Session::start() {
    if (!connections_.unixSocket) {
        int one = 1;
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    nextRequest();
}

void Session::stop() {
    stopping_ = true;
    if (state_ == State::Idle) closeNow();
}

// The state's deadline. A request moves it four times; restarting the wait each time would cost
// a cancelled handler's run each time, so a wait that ends no later than the new deadline is left
// to run and, when it ends early, waits again for what is left. Only an earlier deadline
// restarts it.
void Session::arm(Clock::duration after) {
    deadline_ = Clock::now() + after;
    if (waiting_ && timer_.expiry() <= deadline_) return;
    waitForDeadline();
}

void Session::waitForDeadline() {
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

void Session::expired() {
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

void Session::closeNow() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    ++generation_;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
}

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
