// Group commit: submissions are queued; one writer thread stores everything queued in one
// transaction, then hands each its receipt. One sync serves the whole batch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store.hpp"

namespace zorvik {

class Batcher {
  public:
    using ErrorReport = std::function<void(const std::string&)>;
    // Told the receipt once the submission is durable; nothing when the store failed or the writer
    // has stopped.
    using Done = std::function<void(std::optional<std::int64_t>)>;
    // Runs a finished batch's replies, all of them in one call: where they run is the caller's
    // choice (an event loop), and it is woken once per batch, not once per submission.
    using Deliver = std::function<void(std::function<void()>)>;

    Batcher(Store& store, std::size_t maxBatch, ErrorReport reportError, Deliver deliver = {});
    ~Batcher();
    Batcher(const Batcher&) = delete;
    Batcher& operator=(const Batcher&) = delete;

    // Queues the submission; `done` is called through `deliver` once its batch is stored, or at
    // once, on the caller's thread, when the writer has stopped.
    void submit(Submission submission, Done done);
    // Blocks until the submission is durable and returns its receipt number; nothing when the store
    // failed or the writer has stopped.
    std::optional<std::int64_t> submit(Submission submission);
    // Stores what is already queued, then stops the writer.
    void stop();

  private:
    struct Waiting {
        Submission submission;
        Done done;
    };
    void run();

    Store& store_;
    std::size_t maxBatch_;
    ErrorReport reportError_;
    Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Waiting> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace zorvik
