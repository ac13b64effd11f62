// The CPU a receipt costs: signing one (what the writer does per 200) and checking one (what
// `record verify --receipt` does), each timed over `count` receipts on one thread, wall and CPU time.
// Built by receipt.sh against this checkout's record/ sources; prints figures, judges none.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "record/receipt.hpp"

namespace {

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename Work>
void measure(const char* what, long count, Work work) {
    const auto began = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds();
    for (long i = 0; i < count; ++i) work(i);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%-28s %8ld  %7.1f µs wall  %7.1f µs CPU  (%.0f a second)\n", what, count, wall / count * 1e6,
                (cpuSeconds() - cpu) / count * 1e6, count / wall);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zorvik::record;
    const long count = argc > 1 ? std::atol(argv[1]) : 20000;
    Signer log = Signer::generate("zgloszenia.zorvik.example/34/etap-szkolny", KeyType::note);
    std::vector<std::string> tokens(static_cast<std::size_t>(count));
    const std::string digest(64, 'a');
    measure("sign (token of an entry)", count, [&](long i) {
        tokens[static_cast<std::size_t>(i)] =
            receiptToken(log, {.receipt = i + 1, .receivedUs = 1795219199'000000 + i, .digest = digest})
                .value();
    });
    long valid = 0;
    measure("check (parse and verify)", count, [&](long i) {
        std::optional<Receipt> receipt = parseReceiptToken(tokens[static_cast<std::size_t>(i)]);
        valid += receipt && verifyReceipt(log.verifier(), *receipt);
    });
    std::printf("%ld of %ld verified\n", valid, count);
    return valid == count ? 0 : 1;
}
