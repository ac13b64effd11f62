#include "batcher.hpp"

#include <vector>

namespace zorvik {

Batcher::Batcher(Store& store, std::size_t max_batch, ErrorReport report_error)
    : store_(store),
      max_batch_(max_batch),
      report_error_(std::move(report_error)),
      writer_([this] { run(); }) {}

Batcher::~Batcher() {
    stop();
}

std::optional<std::int64_t> Batcher::submit(Submission submission) {
    Waiting waiting{std::move(submission), std::nullopt, false, {}};
    std::unique_lock lock(mutex_);
    if (stopping_) return std::nullopt;
    queue_.push_back(&waiting);
    if (queue_.size() == 1) work_.notify_one();  // the writer sleeps only while the queue is empty
    waiting.finished.wait(lock, [&] { return waiting.done; });
    return waiting.receipt;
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
    std::vector<Waiting*> taken;
    std::vector<Submission> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;  // stopping, and nothing is left to store
            while (!queue_.empty() && taken.size() < max_batch_) {
                taken.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        // Handlers wait while this runs, so their submissions can be read without copying the lock.
        batch.clear();
        for (Waiting* waiting : taken) batch.push_back(waiting->submission);
        std::vector<std::int64_t> receipts;
        try {
            receipts = store_.append(batch);
        } catch (const StoreError& error) {
            receipts.clear();
            report_error_(error.what());
        }
        {
            // Notified under the lock: a handler's Waiting lives on its stack and is gone once it returns.
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < taken.size(); ++i) {
                if (!receipts.empty()) taken[i]->receipt = receipts[i];
                taken[i]->done = true;
                taken[i]->finished.notify_one();
            }
        }
        taken.clear();
    }
}

}  // namespace zorvik
