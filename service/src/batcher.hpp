// Group commit: request handlers queue their submission and wait; one writer thread stores
// everything queued in one transaction, then wakes those. One sync serves the whole batch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "store.hpp"

namespace zorvik {

class Batcher {
  public:
    using ErrorReport = std::function<void(const std::string&)>;

    Batcher(Store& store, std::size_t max_batch, ErrorReport report_error);
    ~Batcher();
    Batcher(const Batcher&) = delete;
    Batcher& operator=(const Batcher&) = delete;

    // Blocks until the submission is durable and returns its receipt number; nothing when the store
    // failed or the writer has stopped.
    std::optional<std::int64_t> submit(Submission submission);
    // Stores what is already queued, then stops the writer.
    void stop();

  private:
    struct Waiting {
        Submission submission;
        std::optional<std::int64_t> receipt;
        bool done = false;
        // Its own, so that a finished batch wakes only its handlers, not every handler still waiting.
        std::condition_variable finished;
    };
    void run();

    Store& store_;
    std::size_t max_batch_;
    ErrorReport report_error_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Waiting*> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace zorvik
