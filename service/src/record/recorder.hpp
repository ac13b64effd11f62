// The record's writer: a thread of its own, with a store connection of its own, so that no answer
// ever waits for it. Once a second it gives leaves to what the writer has stored (in the database, one
// transaction, durable before anything is signed), reads the new leaves back in order, writes their
// tiles and signs a checkpoint. So a 200 is in a signed checkpoint within a few seconds:
// docs/record.md promises 10.
//
// The stage end: past the end and its grace, and past the longest a submission accepted before it can
// wait for its answer (Batcher::answerLimit), the record is closed in the database with one last
// checkpoint, and nothing is given a leaf again; a stored row found later is refused and logged.
//
// Memory is bounded: the leaves are read back in pieces, and the tiles in progress are a few KiB.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "config.hpp"
#include "record/note.hpp"
#include "record/policy.hpp"
#include "store/store.hpp"

namespace zorvik::record {

// The signing key of `settings.recordKey`; throws RecordError saying what is wrong with it (never
// what it holds).
Signer loadSigner(const std::string& path, KeyType type);

// Makes the record's files from the database's leaves alone, up to the record's current size, and
// signs their checkpoint: what `record rebuild` does, and what the service does at each start.
// Returns the size.
std::int64_t rebuild(Store& store, const Settings& settings, const Signer& signer);

// The witnesses' keys the record publishes (its `witnesses` file): `record_witnesses` and the
// policy's witnesses.
std::vector<std::string> publishedWitnesses(const Settings& settings);

class Recorder {
  public:
    Recorder(const Settings& settings, Signer signer);
    ~Recorder();
    // Opens its store and the folder (writing the files that say how to read the record) and starts
    // the thread, which first writes the tiles as the database has them; throws (StoreError,
    // RecordError) when the store or the folder cannot be used.
    void start();
    // One last round for what is stored by now, then the thread ends.
    void stop();

  private:
    void run();
    // Whether leaves are left to give that this round could not (a backlog).
    bool round();
    void catchUp(std::int64_t size);

    void offer(const std::string& note);
    void cosigned(const PolicyWitness& witness, const std::string& body, const NoteSignature& cosignature,
                  std::int64_t size);

    const Settings& settings_;
    Signer signer_;
    std::optional<WitnessPolicy> policy_;
    std::unique_ptr<class Pusher> pusher_;
    std::chrono::steady_clock::time_point offered_;  // when the checkpoint was last pushed
    std::string lastNote_;
    // The pusher's thread only: who has cosigned the largest checkpoint cosigned yet, for the quorum's
    // events, and whether the quorum's being met was logged since it was last missed.
    std::int64_t quorumSize_ = -1;
    std::set<std::string> quorumNames_;
    bool quorumShown_ = false;
    std::unique_ptr<Store> store_;
    std::unique_ptr<class Publisher> publisher_;
    bool closed_ = false;
    std::int64_t refused_ = 0;  // rows refused after the close, as last logged
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zorvik::record
