// Waiting for the writer: a whole, valid submission is handed to the batcher, and the session waits
// for its outcome. The batcher's answer comes from the writer's thread and is dispatched to the
// connection's strand. storeTime bounds the wait while the submission can still be taken back;
// storeOvertime, once its batch is under way, only in case the store breaks its own bounds. 503 is
// said only of a submission that is not stored and never will be; one whose batch is under way and
// unsettled is answered as unknown. An answer that comes after the reply was given is logged, not
// sent.
#include <optional>

#include "http/session_internal.hpp"
#include "log.hpp"

namespace zorvik {

void Session::handle() {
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
        [self = shared_from_this(), work, request = request_](Outcome outcome) {
            asio::dispatch(self->executor(), [self, request, outcome] { self->stored(request, outcome); });
        });
}

void Session::stored(std::uint64_t request, Outcome outcome) {
    // A late answer for a request already answered as unknown (its batch outlived every bound).
    if (request != request_ || state_ != State::Storing) {
        LogField number{"receipt", nullptr};
        if (outcome.receipt) number.value = *outcome.receipt;
        logLine({{"event", "answer_after_reply"}, number});
        return;
    }
    ticket_.reset();
    if (outcome.unknown) return respond(outcomeUnknown(), false);
    if (!outcome.receipt) return respond(notStored(), false);
    notes_.receipt = *outcome.receipt;
    respond(
        accepted(digest_, *outcome.receipt, notes_.arrived, connections_.settings.recordUrl, outcome.seal),
        false);
}

void Session::storeTimedOut() {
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
    // The store broke its bounds: its batch may yet be stored. Answer so, and leave the connection,
    // whose late answer is only logged.
    ticket_.reset();
    respond(outcomeUnknown(), true);
}

}  // namespace zorvik
