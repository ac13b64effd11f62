#include "store/batcher.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

namespace zorvik {

class Batcher::Ticket {
  public:
    Ticket(Submission submission, Done done) : submission(std::move(submission)), done(std::move(done)) {}
    Submission submission;
    Done done;
    Store::Deadline answerBy = std::chrono::steady_clock::now() + answerLimit;
    // Guarded by the batcher's mutex: where the ticket is in the queue, while it is there.
    std::optional<std::list<std::shared_ptr<Ticket>>::iterator> place;
};

Batcher::Batcher(Store& store, std::size_t maxBatch, std::size_t maxQueued, ErrorReport reportError,
                 Deliver deliver, Seal seal)
    : store_(store),
      maxBatch_(maxBatch),
      maxQueued_(maxQueued),
      reportError_(std::move(reportError)),
      deliver_(deliver ? std::move(deliver) : [](std::function<void()> replies) { replies(); }),
      seal_(std::move(seal)),
      writer_([this] { run(); }) {}

Batcher::~Batcher() {
    stop();
}

std::shared_ptr<Batcher::Ticket> Batcher::submit(Submission submission, Done done) {
    auto ticket = std::make_shared<Ticket>(std::move(submission), std::move(done));
    {
        std::lock_guard lock(mutex_);
        if (!stopping_ && queue_.size() < maxQueued_) {
            ticket->place = queue_.insert(queue_.end(), ticket);
            if (queue_.size() == 1) work_.notify_one();  // the writer sleeps only while the queue is empty
            return ticket;
        }
    }
    ticket->done(Outcome{});
    return nullptr;
}

Outcome Batcher::submit(Submission submission) {
    std::promise<Outcome> outcome;
    std::future<Outcome> result = outcome.get_future();
    submit(std::move(submission), [&outcome](Outcome got) { outcome.set_value(got); });
    return result.get();
}

bool Batcher::withdraw(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    if (!ticket || !ticket->place) return false;
    queue_.erase(*ticket->place);
    ticket->place.reset();
    return true;
}

void Batcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (writer_.joinable()) writer_.join();
}

// A seal (a signature) costs about as much as the rest of a request: a large batch is sealed on a
// few threads, so that the writer's rate is not one core's signatures.
void Batcher::sealAll(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts,
                      std::vector<std::string>& seals) {
    const std::size_t parts = std::clamp<std::size_t>(seals.size() / sealShare, 1, sealThreads);
    auto sealPart = [&](std::size_t part) {
        for (std::size_t i = part; i < seals.size(); i += parts) {
            try {
                seals[i] = seal_(batch[i], receipts[i]);
            } catch (const std::exception& error) {  // stored all the same: its 200 goes without one
                reportError_(error.what());
            }
        }
    };
    std::vector<std::thread> helpers;
    std::size_t part = 1;
    try {
        for (; part < parts; ++part) helpers.emplace_back(sealPart, part);
    } catch (const std::system_error&) {  // no thread to be had: the writer seals the rest itself
        for (std::size_t rest = part; rest < parts; ++rest) sealPart(rest);
    }
    sealPart(0);
    for (std::thread& helper : helpers) helper.join();
}

void Batcher::run() {
    std::vector<Submission> batch;
    std::size_t lastBatch = 0;
    for (;;) {
        auto taken = std::make_shared<std::vector<std::shared_ptr<Ticket>>>();
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (lastBatch >= busyBatch)
                work_.wait_for(lock, gatherTime, [&] { return stopping_ || queue_.size() >= maxBatch_; });
            if (queue_.empty()) {
                if (stopping_) return;  // nothing is left to store
                continue;               // all of it taken back while gathering
            }
            while (!queue_.empty() && taken->size() < maxBatch_) {
                queue_.front()->place.reset();  // from here on it cannot be taken back
                taken->push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        batch.clear();
        Store::Deadline answerBy = Store::Deadline::max();
        for (const auto& ticket : *taken) {
            batch.push_back(std::move(ticket->submission));
            answerBy = std::min(answerBy, ticket->answerBy);
        }
        auto receipts = std::make_shared<std::vector<std::int64_t>>();
        bool unknown = false;
        // Whatever goes wrong with one batch is that batch's failure, not the end of the writer.
        try {
            *receipts = store_.append(batch, answerBy);
            if (receipts->size() != taken->size()) {
                reportError_("the store returned " + std::to_string(receipts->size()) + " receipts for " +
                             std::to_string(taken->size()) + " submissions");
                receipts->clear();
            }
        } catch (const OutcomeUnknown& error) {
            receipts->clear();
            unknown = true;
            reportError_(error.what());
        } catch (const std::exception& error) {
            receipts->clear();
            reportError_(error.what());
        } catch (...) {
            receipts->clear();
            reportError_("the store failed");
        }
        const bool failed = receipts->empty();
        lastBatch = taken->size();
        auto seals = std::make_shared<std::vector<std::string>>(failed ? 0 : taken->size());
        if (seal_) sealAll(batch, *receipts, *seals);
        deliver_([taken, receipts, unknown, seals] {
            for (std::size_t i = 0; i < taken->size(); ++i) {
                // Let go of what the answer holds (the sender's connection) once it has been given.
                Done done = std::move((*taken)[i]->done);
                done(receipts->empty()
                         ? Outcome{.receipt = std::nullopt, .unknown = unknown, .seal = {}}
                         : Outcome{
                               .receipt = (*receipts)[i], .unknown = false, .seal = std::move((*seals)[i])});
            }
        });
        if (failed) {
            std::unique_lock lock(mutex_);
            work_.wait_for(lock, failurePause, [&] { return stopping_; });
        }
    }
}

}  // namespace zorvik
