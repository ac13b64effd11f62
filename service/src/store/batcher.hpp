// Group commit: submissions are queued; one writer thread stores everything queued in one
// transaction, then hands each its receipt. One sync serves the whole batch.
//
// The queue is bounded twice: by size (a full queue refuses at once) and by time (the caller takes
// back a submission the writer has not started on, and answers it itself). Either way a
// submission that was refused or taken back is never stored later.
//
// A submission ends stored, not stored, or, when the store cannot tell (OutcomeUnknown), neither
// known: each sender hears which, and never "not stored" for one that may be.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/store.hpp"

namespace zorvik {

// What became of a submission.
struct Outcome {
    std::optional<std::int64_t> receipt;  // stored under this number, durable
    bool unknown = false;                 // without a receipt: it may be stored all the same
    std::string seal;                     // with a receipt: what the sealer made of it (a signed receipt)
};

class Batcher {
  public:
    // How long after a submission is queued its sender must have an answer: the store is given until
    // then to settle a batch whose outcome it has to find out (a COMMIT left without an answer).
    static constexpr auto answerLimit = std::chrono::seconds(24);
    // How long the writer waits after a failed batch before it starts the next. A database that
    // refuses at once would otherwise cost a connection attempt and a log line per request at the
    // deadline; what arrives meanwhile goes in the next batch, one attempt for all of it.
    static constexpr auto failurePause = std::chrono::milliseconds(250);
    // Under load (the last batch held at least busyBatch), the writer gathers for up to gatherTime
    // before it starts the next batch: one sync then serves more submissions, and on a busy machine
    // the CPU that saves is worth more than the wait. A service that is not busy stores at once.
    static constexpr std::size_t busyBatch = 16;
    static constexpr auto gatherTime = std::chrono::milliseconds(1);

    using ErrorReport = std::function<void(const std::string&)>;
    // Told the receipt once the submission is durable; no receipt when the store failed, the queue
    // was full or the writer has stopped, and then `unknown` when the store could not tell whether
    // it is stored.
    using Done = std::function<void(Outcome)>;
    // Runs a finished batch's replies, all of them in one call: where they run is the caller's
    // choice (an event loop), and it is woken once per batch, not once per submission.
    using Deliver = std::function<void(std::function<void()>)>;
    // Made for each stored submission on the writer's thread, after its batch is durable and before
    // its answer: work that must not run where the replies do (a signature), paid once per 200.
    using Seal = std::function<std::string(const Submission&, std::int64_t receipt)>;
    // A queued submission, by which its sender may take it back.
    class Ticket;

    Batcher(Store& store, std::size_t maxBatch, std::size_t maxQueued, ErrorReport reportError,
            Deliver deliver = {}, Seal seal = {});
    ~Batcher();
    Batcher(const Batcher&) = delete;
    Batcher& operator=(const Batcher&) = delete;

    // Queues the submission; `done` is called through `deliver` once its batch is stored or failed.
    // When the queue is full or the writer has stopped, `done` is called at once, on the caller's
    // thread, and there is no ticket.
    std::shared_ptr<Ticket> submit(Submission submission, Done done);
    // Blocks until the submission's outcome is known to the writer, and returns it.
    Outcome submit(Submission submission);
    // Takes back a submission that the writer has not started on: true means it will never be
    // stored and its `done` is never called; false means its batch is under way and `done` comes.
    bool withdraw(const std::shared_ptr<Ticket>& ticket);
    // Stores what is already queued, then stops the writer.
    void stop();

  private:
    static constexpr std::size_t sealShare = 64;  // seals a thread is given at least
    static constexpr std::size_t sealThreads = 4;
    void run();
    void sealAll(const std::vector<Submission>& batch, const std::vector<std::int64_t>& receipts,
                 std::vector<std::string>& seals);

    Store& store_;
    std::size_t maxBatch_, maxQueued_;
    ErrorReport reportError_;
    Deliver deliver_;
    Seal seal_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::list<std::shared_ptr<Ticket>> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace zorvik
