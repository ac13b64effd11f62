// The store's promises, for SQLite always and for PostgreSQL when the test runner has started a
// throwaway cluster and passes its address in ZORVIK_TEST_POSTGRES.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "store/store.hpp"

namespace {

struct Backend {
    std::string name;
    std::function<std::unique_ptr<zorvik::Store>()> open;
    std::string path;  // the file or the address
};

std::vector<Backend> backends() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-store-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()));
    }();
    std::vector<Backend> list{
        {"sqlite", [] { return zorvik::openSqlite(folder + "/store.sqlite3"); }, folder + "/store.sqlite3"}};
    if (const char* address = std::getenv("ZORVIK_TEST_POSTGRES"))
        list.push_back({"postgresql",
                        [address = std::string(address)] { return zorvik::openPostgres(address, ""); },
                        address});
    return list;
}

// When a batch's senders must have their answer, as the batcher gives it.
zorvik::Store::Deadline answerBy() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(24);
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
            auto numbers = store->append(batch, answerBy());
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

std::string scratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-store-XXXXXX").string();
    return mkdtemp(pattern.data());
}

std::size_t openFiles() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// The message of the StoreError that opening throws, or "" when it opens.
std::string openingError(const std::function<std::unique_ptr<zorvik::Store>()>& open) {
    try {
        open();
    } catch (const zorvik::StoreError& error) {
        return error.what();
    }
    return "";
}

// The organisers' commands read: a mistyped path or an empty file must be an error that names it, and
// nothing may be created by the attempt.
TEST(Store, ReadingSqliteCreatesNothing) {
    const std::string folder = scratchFolder();
    const std::string empty = folder + "/empty.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(empty.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string garbage = folder + "/garbage.sqlite3";
    std::ofstream(garbage) << std::string(4096, 'x');
    struct Case {
        std::string name, path, error;
    };
    const Case cases[] = {
        {"missing file", folder + "/mistyped.sqlite3", "no database file " + folder + "/mistyped.sqlite3"},
        {"no table", empty, empty + " has no table submissions"},
        {"not a database", garbage, "cannot read " + garbage + ": file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.insert(entry.path());
        std::string error =
            openingError([&] { return zorvik::openSqlite(c.path, zorvik::Access::ReadOnly); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        std::set<std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) after.insert(entry.path());
        EXPECT_EQ(after, files) << "a file was created";
    }
    sqlite3_open(empty.c_str(), &db);
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &tables, nullptr);
    ASSERT_EQ(sqlite3_step(tables), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(tables, 0), 1) << "a table or an index was created";
    sqlite3_finalize(tables);
    sqlite3_close(db);
}

// A store opened to read refuses to write, whatever the backend.
TEST(Store, ReadOnlyStoreRefusesToWrite) {
    for (const Backend& backend : backends()) {
        SCOPED_TRACE(backend.name);
        backend.open()->append({{1795219199'000000, digestOf(7), "192.0.2.7"}},
                               answerBy());  // the table exists
        std::unique_ptr<zorvik::Store> reader;
        if (backend.name == "sqlite")
            reader = zorvik::openSqlite(backend.path, zorvik::Access::ReadOnly);
        else
            reader = zorvik::openPostgres(backend.path, "", zorvik::Access::ReadOnly);
        EXPECT_FALSE(reader->find(digestOf(7)).empty());
        EXPECT_THROW(reader->append({{1795219199'000000, digestOf(8), "192.0.2.8"}}, answerBy()),
                     zorvik::StoreError);
        EXPECT_TRUE(reader->find(digestOf(8)).empty());
    }
}

// A constructor that throws after it got its handle must not keep the handle (the file, the socket).
TEST(Store, FailedOpeningKeepsNoHandle) {
    const std::string folder = scratchFolder();
    const std::string garbage = folder + "/garbage.sqlite3";
    std::ofstream(garbage) << std::string(4096, 'x');
    std::vector<std::pair<std::string, std::function<std::unique_ptr<zorvik::Store>()>>> cases{
        {"sqlite, to write, not a database", [&] { return zorvik::openSqlite(garbage); }},
        {"sqlite, to read, not a database",
         [&] { return zorvik::openSqlite(garbage, zorvik::Access::ReadOnly); }},
    };
    // The table out of the search path: connected, then found to have no table.
    if (const char* address = std::getenv("ZORVIK_TEST_POSTGRES"))
        cases.emplace_back("postgresql, to read, no table", [address = std::string(address)] {
            return zorvik::openPostgres(address + "&options=-csearch_path%3Dnowhere", "",
                                        zorvik::Access::ReadOnly);
        });
    for (const auto& [name, open] : cases) {
        SCOPED_TRACE(name);
        const std::size_t before = openFiles();
        for (int i = 0; i < 5; ++i) EXPECT_NE(openingError(open), "");
        EXPECT_EQ(openFiles(), before);
    }
}

}  // namespace
