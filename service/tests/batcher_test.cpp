#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "batcher.hpp"

namespace {

// Counts like a store would, and fails whole batches on demand.
class FakeStore : public zorvik::Store {
  public:
    std::vector<std::int64_t> append(const std::vector<zorvik::Submission>& batch) override {
        ++batches;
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
};

TEST(Batcher, EveryWaiterGetsItsOwnReceipt) {
    FakeStore store;
    std::vector<std::string> errors;
    std::vector<std::optional<std::int64_t>> receipts(400);
    {
        zorvik::Batcher batcher(store, 16, [&](const std::string& e) { errors.push_back(e); });
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < receipts.size(); i += 8)
                    receipts[i] = batcher.submit({0, std::to_string(i), "127.0.0.1"});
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
    zorvik::Batcher batcher(store, 16, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(batcher.submit({0, "x", "127.0.0.1"}));
    batcher.stop();
    EXPECT_EQ(errors, std::vector<std::string>{"disk full"});
}

TEST(Batcher, NothingIsTakenAfterStop) {
    FakeStore store;
    zorvik::Batcher batcher(store, 16, [](const std::string&) {});
    ASSERT_TRUE(batcher.submit({0, "before", "127.0.0.1"}));
    batcher.stop();
    EXPECT_FALSE(batcher.submit({0, "after", "127.0.0.1"}));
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
            store, 16, [](const std::string&) {},
            [&](std::function<void()> replies) {
                std::lock_guard lock(mutex);
                deliveries.push_back(std::move(replies));
            });
        for (std::size_t i = 0; i < receipts.size(); ++i)
            batcher.submit({0, std::to_string(i), "127.0.0.1"}, [&, i](std::optional<std::int64_t> receipt) {
                receipts[i] = receipt;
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

TEST(Batcher, AfterStopTheAnswerComesAtOnce) {
    FakeStore store;
    zorvik::Batcher batcher(
        store, 16, [](const std::string&) {},
        [](std::function<void()>) { ADD_FAILURE() << "nothing was stored, so nothing is delivered"; });
    batcher.stop();
    bool answered = false;
    batcher.submit({0, "late", "127.0.0.1"}, [&](std::optional<std::int64_t> receipt) {
        answered = true;
        EXPECT_FALSE(receipt);
    });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(store.stored.empty());
}

}  // namespace
