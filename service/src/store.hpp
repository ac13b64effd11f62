// Where submissions are kept. The writer appends whole batches; the organisers' commands read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"

namespace zorvik {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Submission {
    std::int64_t receivedUs = 0;  // UTC, µs since 1970
    std::string digest;           // 64 lowercase hex digits
    std::string address;
};

struct Record : Submission {
    std::int64_t receipt = 0;
};

class Store {
  public:
    virtual ~Store() = default;
    // Stores the batch in one transaction and returns once it is durable, with a receipt number for
    // each submission in order. Throws StoreError, in which case none of them counts as stored.
    virtual std::vector<std::int64_t> append(const std::vector<Submission>& batch) = 0;
    // Every submission of the digest, by receipt.
    virtual std::vector<Record> find(const std::string& digest) = 0;
    // Every submission, by receipt.
    virtual void each(const std::function<void(const Record&)>& visit) = 0;
    // What kind of store this is, for the log (never a connection string).
    virtual std::string describe() const = 0;
};

std::unique_ptr<Store> openSqlite(const std::string& path);
std::unique_ptr<Store> openPostgres(const std::string& address, const std::string& passwordFile);
std::unique_ptr<Store> openStore(const Settings& settings);

}  // namespace zorvik
