// The SQLite store: one file in WAL mode, written by the service's writer thread, read by the
// organisers' commands (read-only, also from a copy they cannot write to) while the service runs.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "store/store.hpp"

namespace zorvik {
namespace {

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    bool step() {
        int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) throw StoreError(std::string("sqlite: ") + sqlite3_errmsg(db_));
        return false;
    }
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

std::string textColumn(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

Record readRecord(sqlite3_stmt* statement) {
    Record record;
    record.receipt = sqlite3_column_int64(statement, 0);
    record.receivedUs = sqlite3_column_int64(statement, 1);
    record.digest = textColumn(statement, 2);
    record.address = textColumn(statement, 3);
    return record;
}

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

Database openDatabase(const std::string& path, const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);  // closed also when this throws
    if (opened != SQLITE_OK)
        throw StoreError("sqlite: cannot open " + path + ": " +
                         (raw ? sqlite3_errmsg(raw) : "out of memory"));
    sqlite3_busy_timeout(raw, 10000);
    return db;
}

// Whether the database has the table; nothing when it cannot be read.
std::optional<bool> hasTable(sqlite3* db) {
    try {
        Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'submissions'");
        return table.step();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

// A path as the file name of an SQLite URI.
std::string uriPath(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#')
            escaped += c == '%' ? "%25" : c == '?' ? "%3f" : "%23";
        else
            escaped += c;
    }
    return escaped;
}

off_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Opens the database for the organisers' commands: it must exist and hold the table (SQLite would take
// a missing file for an empty database, and reading that finds nothing), and nothing is written.
// Without a -wal file (no service has it open) the database file alone holds every committed row, and
// it is read as it is: opened the usual way, a reader would leave a -wal and a -shm file behind, owned
// by whoever ran the command, which the service may then be unable to open. With a -wal file it is
// read the usual way, through the -shm file, as the service keeps them.
Database openForReading(const std::string& path) {
    if (sizeOf(path) < 0) throw StoreError("sqlite: no database file " + path);
    const off_t log = sizeOf(path + "-wal");
    Database db = log < 0 ? openDatabase(path, "file:" + uriPath(path) + "?immutable=1",
                                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)
                          : openDatabase(path, path, SQLITE_OPEN_READONLY);
    std::optional<bool> found = hasTable(db.get());
    if (!found && log == 0) {
        // An empty log whose -shm file cannot be made (a read-only copy): the file holds everything.
        db = openDatabase(path, "file:" + uriPath(path) + "?immutable=1",
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        found = hasTable(db.get());
    }
    if (!found)
        throw StoreError("sqlite: cannot read " + path + ": " + sqlite3_errmsg(db.get()) +
                         (log > 0 ? " (a copy must be made while the service is stopped)" : ""));
    if (!*found) throw StoreError("sqlite: " + path + " has no table submissions");
    return db;
}

class SqliteStore final : public Store {
  public:
    SqliteStore(const std::string& path, Access access, bool giveLeaves)
        : path_(path), giveLeaves_(giveLeaves) {
        if (access == Access::ReadOnly) {
            db_ = openForReading(path);
            return;
        }
        db_ = openDatabase(path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // WAL lets the organisers read while the service writes; FULL syncs the log at every commit,
        // which is what makes a 200 safe to give.
        execute("PRAGMA journal_mode = WAL");
        execute("PRAGMA synchronous = FULL");
        // AUTOINCREMENT: a receipt number is never reused, even after rows were deleted by hand.
        execute(
            "CREATE TABLE IF NOT EXISTS submissions ("
            " receipt INTEGER PRIMARY KEY AUTOINCREMENT,"
            " received_us INTEGER NOT NULL,"
            " sha256 TEXT NOT NULL,"
            " address TEXT NOT NULL)");
        execute("CREATE INDEX IF NOT EXISTS submissions_by_sha256 ON submissions (sha256)");
        addRecordColumns();
        insert_ = std::make_unique<Statement>(
            db_.get(), "INSERT INTO submissions (received_us, sha256, address, leaf) VALUES (?, ?, ?, ?)");
    }

    ~SqliteStore() override {
        if (checkpointer_.joinable()) {
            {
                std::lock_guard lock(checkpointMutex_);
                stopping_ = true;
            }
            checkpointWake_.notify_one();
            checkpointer_.join();
        }
    }

    // Bounded by the busy timeout (10 s): a batch starts at most 10 s after its first arrival.
    std::vector<std::int64_t> append(const std::vector<Submission>& batch, Deadline) override {
        if (!insert_) throw StoreError("sqlite: " + path_ + " is open only to read");
        if (!checkpointer_.joinable()) startCheckpointer();
        std::vector<std::int64_t> receipts;
        receipts.reserve(batch.size());
        try {
            execute("BEGIN IMMEDIATE");
            // One writer on one file: the batch's rows can take their leaves as they are stored, in
            // the same transaction, instead of a second transaction contending for the file's lock.
            std::optional<std::int64_t> leaf;
            if (giveLeaves_)
                if (RecordState state = readState(false); !state.closed) leaf = state.size;
            for (const Submission& submission : batch) {
                insert_->reset();
                if (leaf) sqlite3_bind_int64(insert_->get(), 4, (*leaf)++);
                sqlite3_bind_int64(insert_->get(), 1, submission.receivedUs);
                sqlite3_bind_text(insert_->get(), 2, submission.digest.data(),
                                  static_cast<int>(submission.digest.size()), SQLITE_STATIC);
                sqlite3_bind_text(insert_->get(), 3, submission.address.data(),
                                  static_cast<int>(submission.address.size()), SQLITE_STATIC);
                insert_->step();
                receipts.push_back(sqlite3_last_insert_rowid(db_.get()));
            }
            execute("COMMIT");
        } catch (const StoreError&) {
            insert_->reset();
            if (!sqlite3_get_autocommit(db_.get()))
                sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        insert_->reset();
        return receipts;
    }

    std::vector<Record> find(const std::string& digest) override {
        Statement query(db_.get(),
                        "SELECT receipt, received_us, sha256, address FROM submissions WHERE sha256 = ? "
                        "ORDER BY receipt");
        sqlite3_bind_text(query.get(), 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
        std::vector<Record> records;
        while (query.step()) records.push_back(readRecord(query.get()));
        return records;
    }

    void each(const std::function<void(const Record&)>& visit) override {
        Statement query(db_.get(),
                        "SELECT receipt, received_us, sha256, address FROM submissions ORDER BY receipt");
        while (query.step()) visit(readRecord(query.get()));
    }

    RecordState integrate(std::size_t limit, std::int64_t untilUs) override {
        // Nothing to give (the writer gave every leaf): no write lock taken from the writer.
        if (RecordState state = readState(); state.closed || state.waiting == 0) return state;
        try {
            execute("BEGIN IMMEDIATE");
            RecordState state = readState();
            if (!state.closed && state.waiting > 0) {
                Statement pick(db_.get(),
                               "SELECT receipt FROM submissions WHERE leaf IS NULL AND received_us <= ? "
                               "ORDER BY receipt LIMIT ?");
                sqlite3_bind_int64(pick.get(), 1, untilUs);
                sqlite3_bind_int64(pick.get(), 2, static_cast<sqlite3_int64>(limit));
                std::vector<std::int64_t> receipts;
                while (pick.step()) receipts.push_back(sqlite3_column_int64(pick.get(), 0));
                Statement give(db_.get(), "UPDATE submissions SET leaf = ? WHERE receipt = ?");
                for (std::int64_t receipt : receipts) {
                    give.reset();
                    sqlite3_bind_int64(give.get(), 1, state.size++);
                    sqlite3_bind_int64(give.get(), 2, receipt);
                    give.step();
                }
                state.waiting -= static_cast<std::int64_t>(receipts.size());
            }
            execute("COMMIT");
            return state;
        } catch (const StoreError&) {
            if (!sqlite3_get_autocommit(db_.get()))
                sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    bool closeRecord(std::int64_t size) override {
        try {
            execute("BEGIN IMMEDIATE");
            RecordState state = readState();
            if (state.size == size && !state.closed) {
                Statement close(db_.get(), "INSERT INTO record_state (id, closed_size) VALUES (1, ?)");
                sqlite3_bind_int64(close.get(), 1, size);
                close.step();
            }
            execute("COMMIT");
            return state.size == size;
        } catch (const StoreError&) {
            if (!sqlite3_get_autocommit(db_.get()))
                sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    RecordState recordState() override { return readState(); }

    void leaves(std::int64_t from, std::int64_t to, const std::function<void(const Leaf&)>& visit) override {
        Statement query(
            db_.get(),
            "SELECT leaf, receipt, received_us, sha256 FROM submissions WHERE leaf >= ? AND leaf < ? "
            "ORDER BY leaf");
        sqlite3_bind_int64(query.get(), 1, from);
        sqlite3_bind_int64(query.get(), 2, to);
        std::int64_t next = from;
        while (query.step()) {
            Leaf leaf{.index = sqlite3_column_int64(query.get(), 0),
                      .receipt = sqlite3_column_int64(query.get(), 1),
                      .receivedUs = sqlite3_column_int64(query.get(), 2),
                      .digest = textColumn(query.get(), 3)};
            if (leaf.index != next++)
                throw StoreError("sqlite: " + path_ + ": the record's leaves have a gap");
            visit(leaf);
        }
        if (next != to)
            throw StoreError("sqlite: " + path_ + ": the record ends before leaf " + std::to_string(to));
    }

    std::string describe() const override { return "sqlite " + path_; }

  private:
    // The record's leaf numbers live beside the rows they number, so that the record survives exactly
    // what the submissions survive. A database made before the record gains the column here.
    void addRecordColumns() {
        bool hasLeaf = false;
        Statement columns(db_.get(), "SELECT 1 FROM pragma_table_info('submissions') WHERE name = 'leaf'");
        hasLeaf = columns.step();
        if (!hasLeaf) execute("ALTER TABLE submissions ADD COLUMN leaf INTEGER");
        execute(
            "CREATE UNIQUE INDEX IF NOT EXISTS submissions_by_leaf ON submissions (leaf) WHERE leaf IS NOT "
            "NULL");
        execute(
            "CREATE INDEX IF NOT EXISTS submissions_without_leaf ON submissions (receipt) WHERE leaf IS "
            "NULL");
        execute(
            "CREATE TABLE IF NOT EXISTS record_state ("
            " id INTEGER PRIMARY KEY CHECK (id = 1),"
            " closed_size INTEGER NOT NULL)");
    }

    // withWaiting: also count the rows without a leaf (a walk over their index).
    RecordState readState(bool withWaiting = true) {
        if (!hasRecord()) throw StoreError("sqlite: " + path_ + " holds no record");
        RecordState state;
        Statement last(db_.get(),
                       "SELECT leaf FROM submissions WHERE leaf IS NOT NULL ORDER BY leaf DESC LIMIT 1");
        if (last.step()) state.size = sqlite3_column_int64(last.get(), 0) + 1;
        Statement closed(db_.get(), "SELECT closed_size FROM record_state WHERE id = 1");
        state.closed = closed.step();
        if (!withWaiting) return state;
        Statement waiting(db_.get(), "SELECT COUNT(*) FROM submissions WHERE leaf IS NULL");
        if (waiting.step()) state.waiting = sqlite3_column_int64(waiting.get(), 0);
        return state;
    }

    bool hasRecord() {
        Statement table(db_.get(),
                        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'record_state'");
        return table.step();
    }

    void execute(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_.get());
            sqlite3_free(message);
            throw StoreError("sqlite: " + path_ + ": " + text);
        }
    }

    // Copying the log back into the database (a checkpoint) syncs the whole file; done in the commit
    // path it would hold up every waiting request, so a thread of its own does it once a second.
    void startCheckpointer() {
        execute("PRAGMA wal_autocheckpoint = 0");
        checkpointer_ = std::thread([this] {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
                SQLITE_OK) {
                sqlite3_busy_timeout(db, 1000);
                std::unique_lock lock(checkpointMutex_);
                while (
                    !checkpointWake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
                    lock.unlock();
                    // PASSIVE never blocks the writer; what it cannot copy now waits for the next round.
                    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                    lock.lock();
                }
            }
            sqlite3_close(db);
        });
    }

    std::string path_;
    Database db_;  // declared first: closed after everything below
    std::thread checkpointer_;
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool stopping_ = false;
    std::unique_ptr<Statement> insert_;
    bool giveLeaves_;  // the service keeps a record: each row takes its leaf as it is stored
};

}  // namespace

std::unique_ptr<Store> openSqlite(const std::string& path, Access access, bool giveLeaves) {
    return std::make_unique<SqliteStore>(path, access, giveLeaves);
}

std::unique_ptr<Store> openStore(const Settings& settings, Access access) {
    if (isPostgres(settings.database)) return openPostgres(settings.database, settings.passwordFile, access);
    return openSqlite(settings.database, access, !settings.recordDir.empty());
}

}  // namespace zorvik
