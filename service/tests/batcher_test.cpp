#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "store/batcher.hpp"

namespace {

// Counts like a store would, and fails whole batches on demand.
class FakeStore : public zorvik::Store {
  public:
    std::vector<std::int64_t> append(const std::vector<zorvik::Submission>& batch,
                                     Deadline answerBy) override {
        ++batches;
        lastAnswerBy = answerBy;
        if (failing) throw zorvik::StoreError("disk full");
        std::vector<std::int64_t> receipts;
        for (const auto& submission : batch) {
            stored.push_back(submission.digest);
            receipts.push_back(static_cast<std::int64_t>(stored.size()));
        }
        return receipts;
    }
    std::vector<zorvik::Record> find(const std::string&) override { return {}; }
    void each(const std::function<void(const zorvik::Record&)>&) override {}
    std::string describe() const override { return "fake"; }

    std::vector<std::string> stored;
    std::atomic<int> batches{0};
    bool failing = false;
    Deadline lastAnswerBy;
};

TEST(Batcher, EveryWaiterGetsItsOwnReceipt) {
    FakeStore store;
    std::vector<std::string> errors;
    std::vector<std::optional<std::int64_t>> receipts(400);
    {
        zorvik::Batcher batcher(store, 16, 1024, [&](const std::string& e) { errors.push_back(e); });
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < receipts.size(); i += 8)
                    receipts[i] = batcher.submit({0, std::to_string(i), "127.0.0.1"}).receipt;
            });
        for (auto& thread : threads) thread.join();
    }
    std::set<std::int64_t> distinct;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        ASSERT_TRUE(receipts[i]) << i;
        distinct.insert(*receipts[i]);
        // The receipt is the row the submission was stored in.
        EXPECT_EQ(store.stored.at(static_cast<std::size_t>(*receipts[i] - 1)), std::to_string(i));
    }
    EXPECT_EQ(distinct.size(), receipts.size());
    EXPECT_TRUE(errors.empty());
}

TEST(Batcher, FailedStoreGivesNoReceipt) {
    FakeStore store;
    store.failing = true;
    std::vector<std::string> errors;
    zorvik::Batcher batcher(store, 16, 1024, [&](const std::string& e) { errors.push_back(e); });
    zorvik::Outcome outcome = batcher.submit({0, "x", "127.0.0.1"});
    EXPECT_FALSE(outcome.receipt);
    EXPECT_FALSE(outcome.unknown);  // the store said: nothing of it is stored
    batcher.stop();
    EXPECT_EQ(errors, std::vector<std::string>{"disk full"});
}

TEST(Batcher, NothingIsTakenAfterStop) {
    FakeStore store;
    zorvik::Batcher batcher(store, 16, 1024, [](const std::string&) {});
    ASSERT_TRUE(batcher.submit({0, "before", "127.0.0.1"}).receipt);
    batcher.stop();
    EXPECT_FALSE(batcher.submit({0, "after", "127.0.0.1"}).receipt);
    EXPECT_EQ(store.stored, std::vector<std::string>{"before"});
}

// The event loop's way: no thread waits; each finished batch is handed over in one call, which
// runs every reply of that batch.
TEST(Batcher, EachBatchIsDeliveredInOneCall) {
    FakeStore store;
    std::mutex mutex;
    std::vector<std::function<void()>> deliveries;
    std::vector<std::optional<std::int64_t>> receipts(100);
    std::atomic<int> answered{0};
    {
        zorvik::Batcher batcher(
            store, 16, 1024, [](const std::string&) {},
            [&](std::function<void()> replies) {
                std::lock_guard lock(mutex);
                deliveries.push_back(std::move(replies));
            });
        for (std::size_t i = 0; i < receipts.size(); ++i)
            batcher.submit({0, std::to_string(i), "127.0.0.1"}, [&, i](zorvik::Outcome outcome) {
                receipts[i] = outcome.receipt;
                ++answered;
            });
        batcher.stop();  // stores everything queued first
    }
    // Nothing is answered until a delivery is run, and then exactly the batch it belongs to.
    EXPECT_EQ(answered, 0);
    ASSERT_EQ(static_cast<int>(deliveries.size()), store.batches.load());
    EXPECT_GE(deliveries.size(), receipts.size() / 16);
    for (auto& delivery : deliveries) delivery();
    EXPECT_EQ(answered, static_cast<int>(receipts.size()));
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        ASSERT_TRUE(receipts[i]) << i;
        EXPECT_EQ(store.stored.at(static_cast<std::size_t>(*receipts[i] - 1)), std::to_string(i));
    }
}

// The seal is made for each stored submission from its own receipt, never on the thread that submits
// or delivers, and a seal that throws costs only its own; a failed batch is never sealed. Batch sizes
// below and above the share one thread seals.
TEST(Batcher, EachStoredSubmissionIsSealedWithItsReceiptOffTheCallersThread) {
    for (std::size_t maxBatch : {std::size_t{1}, std::size_t{16}, std::size_t{1000}}) {
        FakeStore store;
        std::mutex mutex;
        std::set<std::thread::id> sealers;
        std::vector<zorvik::Outcome> outcomes(600);
        std::atomic<int> errors{0};
        {
            zorvik::Batcher batcher(
                store, maxBatch, 4096, [&](const std::string&) { ++errors; }, {},
                [&](const zorvik::Submission& submission, std::int64_t receipt) {
                    {
                        std::lock_guard lock(mutex);
                        sealers.insert(std::this_thread::get_id());
                    }
                    if (submission.digest == "13") throw std::runtime_error("no seal");
                    return submission.digest + "@" + std::to_string(receipt);
                });
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                batcher.submit({0, std::to_string(i), "127.0.0.1"},
                               [&, i](zorvik::Outcome outcome) { outcomes[i] = outcome; });
            batcher.stop();
        }
        EXPECT_FALSE(sealers.contains(std::this_thread::get_id())) << maxBatch;
        EXPECT_EQ(errors, 1) << maxBatch;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_TRUE(outcomes[i].receipt) << i;
            EXPECT_EQ(outcomes[i].seal,
                      i == 13 ? "" : std::to_string(i) + "@" + std::to_string(*outcomes[i].receipt))
                << maxBatch << " " << i;
        }
    }
    FakeStore failing;
    failing.failing = true;
    bool sealed = false;
    zorvik::Outcome outcome = zorvik::Batcher(
                                  failing, 16, 16, [](const std::string&) {}, {},
                                  [&](const zorvik::Submission&, std::int64_t) {
                                      sealed = true;
                                      return std::string("x");
                                  })
                                  .submit({0, "a", "127.0.0.1"});
    EXPECT_FALSE(outcome.receipt);
    EXPECT_FALSE(sealed);
}

TEST(Batcher, AfterStopTheAnswerComesAtOnce) {
    FakeStore store;
    zorvik::Batcher batcher(
        store, 16, 1024, [](const std::string&) {},
        [](std::function<void()>) { ADD_FAILURE() << "nothing was stored, so nothing is delivered"; });
    batcher.stop();
    bool answered = false;
    batcher.submit({0, "late", "127.0.0.1"}, [&](zorvik::Outcome outcome) {
        answered = true;
        EXPECT_FALSE(outcome.receipt);
        EXPECT_FALSE(outcome.unknown);
    });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(store.stored.empty());
}

// Holds the writer inside its first batch until released, so that the queue behind it can be seen.
class GatedStore : public FakeStore {
  public:
    std::vector<std::int64_t> append(const std::vector<zorvik::Submission>& batch,
                                     Deadline answerBy) override {
        std::exception_ptr failure;
        std::size_t cut = 0;
        {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            // Only the first batch fails.
            failure = std::exchange(thrown, nullptr);
            cut = std::exchange(shortBy, 0);
        }
        if (failure) std::rethrow_exception(failure);
        std::vector<std::int64_t> receipts = FakeStore::append(batch, answerBy);
        receipts.resize(receipts.size() - cut);
        return receipts;
    }
    void waitUntilEntered(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
    std::exception_ptr thrown;
    std::size_t shortBy = 0;
};

struct Answers {
    std::mutex mutex;
    std::map<std::string, zorvik::Outcome> byName;
    zorvik::Batcher::Done forName(const std::string& name) {
        return [this, name](zorvik::Outcome outcome) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(byName.emplace(name, outcome).second) << name << " answered twice";
        };
    }
};

// A full queue refuses at once, and what it refused is never stored, however soon the store
// comes back.
TEST(Batcher, FullQueueRefusesAtOnce) {
    GatedStore store;
    Answers answers;
    zorvik::Batcher batcher(store, 1, 2, [](const std::string&) {});
    batcher.submit({0, "first", "a"}, answers.forName("first"));
    store.waitUntilEntered(1);  // the writer holds "first"; the queue is empty again
    EXPECT_TRUE(batcher.submit({0, "second", "a"}, answers.forName("second")));
    EXPECT_TRUE(batcher.submit({0, "third", "a"}, answers.forName("third")));
    EXPECT_FALSE(batcher.submit({0, "fourth", "a"}, answers.forName("fourth")));
    {
        std::lock_guard lock(answers.mutex);
        ASSERT_EQ(answers.byName.size(), 1u);
        EXPECT_EQ(answers.byName.at("fourth").receipt, std::nullopt);
        EXPECT_FALSE(answers.byName.at("fourth").unknown);
    }
    store.release();
    batcher.stop();
    EXPECT_EQ(store.stored, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(answers.byName.size(), 4u);
}

// A sender that gave up takes its submission back; it is then never stored and never answered
// by the writer. One the writer has started on cannot be taken back, and its answer comes.
TEST(Batcher, WithdrawnIsNeverStored) {
    GatedStore store;
    Answers answers;
    zorvik::Batcher batcher(store, 1, 16, [](const std::string&) {});
    auto first = batcher.submit({0, "first", "a"}, answers.forName("first"));
    store.waitUntilEntered(1);
    auto second = batcher.submit({0, "second", "a"}, answers.forName("second"));
    auto third = batcher.submit({0, "third", "a"}, answers.forName("third"));
    EXPECT_FALSE(batcher.withdraw(first));  // under way
    EXPECT_TRUE(batcher.withdraw(second));
    EXPECT_FALSE(batcher.withdraw(second));  // only once
    store.release();
    batcher.stop();
    EXPECT_EQ(store.stored, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(answers.byName.count("second"), 0u);
    EXPECT_TRUE(answers.byName.at("first").receipt);
    EXPECT_TRUE(answers.byName.at("third").receipt);
}

// The store is given until the first sender of the batch must have its answer, counted from when
// that one was queued, not from when the writer got to the batch nor from the last one queued.
TEST(Batcher, TheStoreHasUntilTheEarliestSendersAnswerIsDue) {
    using namespace std::chrono_literals;
    GatedStore store;
    Answers answers;
    zorvik::Batcher batcher(store, 16, 16, [](const std::string&) {});
    batcher.submit({0, "first", "a"}, answers.forName("first"));
    store.waitUntilEntered(1);  // the writer holds "first"; the next two wait and go together
    const auto before = std::chrono::steady_clock::now();
    batcher.submit({0, "second", "a"}, answers.forName("second"));
    const auto after = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
    batcher.submit({0, "third", "a"}, answers.forName("third"));
    std::this_thread::sleep_for(50ms);
    store.release();
    batcher.stop();
    ASSERT_EQ(store.batches, 2);
    EXPECT_GE(store.lastAnswerBy, before + zorvik::Batcher::answerLimit);
    EXPECT_LE(store.lastAnswerBy, after + zorvik::Batcher::answerLimit);
}

// Whatever the store throws, or a wrong count of receipts, fails that batch only: the writer
// carries on with the next. Only the store's OutcomeUnknown makes the answer "unknown": every other
// failure is one where nothing was stored.
TEST(Batcher, AnyFailureOfTheStoreFailsOnlyItsBatch) {
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        std::size_t shortBy;
        const char* error;
        bool unknown = false;
    } cases[] = {
        {"StoreError", std::make_exception_ptr(zorvik::StoreError("disk full")), 0, "disk full"},
        {"OutcomeUnknown", std::make_exception_ptr(zorvik::OutcomeUnknown("receipts 7-9 may be stored")), 0,
         "receipts 7-9 may be stored", true},
        {"a number that does not parse", std::make_exception_ptr(std::out_of_range("stoll")), 0, "stoll"},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), 0, "std::bad_alloc"},
        {"something not an exception", std::make_exception_ptr(42), 0, "the store failed"},
        {"one receipt too few", nullptr, 1, "the store returned 0 receipts for 1 submissions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatedStore store;
        store.thrown = c.thrown;
        store.shortBy = c.shortBy;
        Answers answers;
        std::vector<std::string> errors;
        zorvik::Batcher batcher(store, 1, 16, [&](const std::string& e) { errors.push_back(e); });
        batcher.submit({0, "failing", "x"}, answers.forName("failing"));
        store.waitUntilEntered(1);
        store.release();
        std::optional<std::int64_t> later = batcher.submit({0, "later", "x"}).receipt;
        batcher.stop();
        EXPECT_EQ(answers.byName.at("failing").receipt, std::nullopt);
        EXPECT_EQ(answers.byName.at("failing").unknown, c.unknown);
        EXPECT_TRUE(later);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

}  // namespace
