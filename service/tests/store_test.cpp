// The store's promises, for SQLite always and for PostgreSQL when the test runner has started a
// throwaway cluster and passes its address in ZORVIK_TEST_POSTGRES.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "store.hpp"

namespace {

struct Backend {
    std::string name;
    std::function<std::unique_ptr<zorvik::Store>()> open;
};

std::vector<Backend> backends() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-store-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()));
    }();
    std::vector<Backend> list{{"sqlite", [] { return zorvik::openSqlite(folder + "/store.sqlite3"); }}};
    if (const char* address = std::getenv("ZORVIK_TEST_POSTGRES"))
        list.push_back(
            {"postgresql", [address = std::string(address)] { return zorvik::openPostgres(address, ""); }});
    return list;
}

std::string digestOf(int n) {
    std::string digest = std::to_string(n);
    return std::string(64 - digest.size(), 'a') + digest;
}

TEST(Store, AppendFindEachOnEveryBackend) {
    for (const Backend& backend : backends()) {
        SCOPED_TRACE(backend.name);
        std::set<std::int64_t> receipts;
        std::int64_t last = 0;
        // Three batches, the store reopened between them, as after a restart.
        for (int round = 0; round < 3; ++round) {
            auto store = backend.open();
            std::vector<zorvik::Submission> batch;
            for (int i = 0; i < 5; ++i)
                batch.push_back({1795219199'000000 + i, digestOf(round * 10 + i),
                                 i % 2 ? "2001:db8::1" : "198.51.100.1"});
            batch.push_back({1795219199'000000, digestOf(0), "unix"});  // the same digest again
            auto numbers = store->append(batch);
            ASSERT_EQ(numbers.size(), batch.size());
            for (std::int64_t number : numbers) {
                EXPECT_GT(number, last) << "receipts must increase";
                last = number;
                EXPECT_TRUE(receipts.insert(number).second) << "receipt given twice: " << number;
            }
        }
        auto store = backend.open();
        auto found = store->find(digestOf(0));
        ASSERT_EQ(found.size(), 4u);  // once in round 0, and the repeat in every round
        EXPECT_EQ(found[0].address, "198.51.100.1");
        EXPECT_EQ(found[0].receivedUs, 1795219199'000000);
        EXPECT_EQ(found[1].address, "unix");
        EXPECT_LT(found[0].receipt, found[1].receipt);
        EXPECT_TRUE(store->find(digestOf(99)).empty());
        std::vector<zorvik::Record> all;
        store->each([&](const zorvik::Record& record) { all.push_back(record); });
        ASSERT_EQ(all.size(), receipts.size());
        std::int64_t previous = 0;
        for (const auto& record : all) {
            EXPECT_TRUE(receipts.count(record.receipt));
            EXPECT_GT(record.receipt, previous);
            previous = record.receipt;
        }
        EXPECT_EQ(all[1].digest, digestOf(1));
        EXPECT_EQ(all[1].address, "2001:db8::1");
        EXPECT_EQ(all[1].receivedUs, 1795219199'000001);
    }
}

TEST(Store, UnopenableSqliteFileIsAnError) {
    EXPECT_THROW(zorvik::openSqlite("/nonexistent-folder/x.sqlite3"), zorvik::StoreError);
}

}  // namespace
