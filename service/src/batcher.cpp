/*
 * Callers put submissions in queue_, and the single writer thread takes up to maxBatch_ of them,
 * stores them with one append and passes their replies to deliver_. mutex_ guards queue_ and
 * stopping_ and is released before the store is used, so callers can keep queueing during a write.
 * After a stop the writer still drains the queue before it exits.
 */
#include "batcher.hpp"

#include <future>

namespace zorvik {

// writer_ is declared last, so the thread starts only once the members run() uses exist.
Batcher::Batcher(Store& store, std::size_t maxBatch, ErrorReport reportError, Deliver deliver)
    : store_(store),
      maxBatch_(maxBatch),
      reportError_(std::move(reportError)),
      deliver_(deliver ? std::move(deliver) : [](std::function<void()> replies) { replies(); }),
      writer_([this] { run(); }) {}

Batcher::~Batcher() {
    stop();
}

void Batcher::submit(Submission submission, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(Waiting{std::move(submission), std::move(done)});
            if (queue_.size() == 1) work_.notify_one();  // the writer sleeps only while the queue is empty
            return;
        }
    }
    done(std::nullopt);
}

std::optional<std::int64_t> Batcher::submit(Submission submission) {
    std::promise<std::optional<std::int64_t>> receipt;
    std::future<std::optional<std::int64_t>> result = receipt.get_future();
    submit(std::move(submission),
           [&receipt](std::optional<std::int64_t> number) { receipt.set_value(number); });
    // Waiting here keeps the promise alive for the callback; on the thread that runs the replies
    // it would wait for itself.
    return result.get();
}

void Batcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void Batcher::run() {
    std::vector<Submission> batch;
    for (;;) {
        // Shared with the reply closure, which deliver_ may run after this loop has moved on.
        auto taken = std::make_shared<std::vector<Waiting>>();
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;  // stopping, and nothing is left to store
            while (!queue_.empty() && taken->size() < maxBatch_) {
                taken->push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        batch.clear();
        for (Waiting& waiting : *taken) batch.push_back(std::move(waiting.submission));
        auto receipts = std::make_shared<std::vector<std::int64_t>>();
        try {
            *receipts = store_.append(batch);
        } catch (const StoreError& error) {
            // An empty list marks the whole batch as failed, so each waiting caller gets nothing.
            receipts->clear();
            reportError_(error.what());
        }
        deliver_([taken, receipts] {
            for (std::size_t i = 0; i < taken->size(); ++i)
                (*taken)[i].done(receipts->empty() ? std::nullopt : std::optional((*receipts)[i]));
        });
    }
}

}  // namespace zorvik
