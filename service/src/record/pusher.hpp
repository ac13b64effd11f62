// The log pushes each checkpoint it signs to every witness of its policy (C2SP tlog-witness,
// `add-checkpoint`), from one thread of its own that drives all the requests at once through
// libcurl's multi interface. So nothing a witness does reaches a contestant's 200 or the recorder's
// next checkpoint: `offer` only swaps the newest checkpoint in under a lock and wakes the thread.
//
// Invariants:
// - At most one request in flight per witness; a checkpoint offered while one is in flight waits,
//   and a newer offer replaces it (only the newest is ever sent). Memory: one checkpoint and one
//   request per witness.
// - Every request ends within `requestTimeout` (connecting, TLS and the answer together): a dead or
//   slow witness costs a timer in the multi handle, never a thread.
// - Requests to one witness are paced by a bucket of `burst` refilled at one a second, whatever the
//   answers: the most a witness sees in any day is 86,400 + `burst`.
// - A 409 names the size the witness cosigned last; the same checkpoint goes again with the proof
//   from that size, at most `conflictRetries` times, after a short backoff.
// - The witness's certificate is checked against the system's roots (libcurl's default), and no
//   redirect is followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "record/note.hpp"
#include "record/policy.hpp"
#include "record/tree.hpp"

namespace zorvik::record {

class Pusher {
  public:
    static constexpr auto requestTimeout = std::chrono::milliseconds(1000);
    static constexpr int burst = 3;
    static constexpr int conflictRetries = 3;

    // The consistency proof from `oldSize` to `size`, from the record's tiles; nothing when it cannot
    // be made now (a newer checkpoint will be offered).
    using Prove = std::function<std::optional<std::vector<Hash>>(std::int64_t oldSize, std::int64_t size)>;
    // A cosignature that verified with the witness's key, over the checkpoint `body` of `size`. Called
    // on the pusher's thread.
    using Cosigned = std::function<void(const PolicyWitness& witness, const std::string& body,
                                        const NoteSignature& cosignature, std::int64_t size)>;

    Pusher(std::vector<PolicyWitness> witnesses, Prove prove, Cosigned cosigned);
    ~Pusher();
    void start();
    // The newest checkpoint note, signed by the log; replaces one not yet sent.
    void offer(std::string note, const Checkpoint& checkpoint);
    // Sends what was offered last to each witness once more (bounded by the timeouts), then ends.
    void stop();

  private:
    struct Peer;
    void run();
    void startDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& wake);
    void finish(Peer& peer, int curlResult);

    std::vector<std::unique_ptr<Peer>> peers_;
    Prove prove_;
    Cosigned cosigned_;
    void* multi_ = nullptr;  // CURLM*, kept out of the header

    std::mutex mutex_;
    std::string offeredNote_;
    Checkpoint offered_;
    std::uint64_t offers_ = 0;  // counts offers: a peer that sent a lower count has something to send
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zorvik::record
