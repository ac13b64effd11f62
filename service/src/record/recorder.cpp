#include "record/recorder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/files.hpp"
#include "log.hpp"
#include "record/publisher.hpp"
#include "record/pusher.hpp"
#include "record/source.hpp"
#include "store/batcher.hpp"

namespace zorvik::record {
namespace {

constexpr std::size_t integrateMost = 65536;  // leaves given in one transaction
constexpr std::int64_t readPiece = 4096;      // leaves read back at a time
constexpr auto roundEvery = std::chrono::seconds(1);
// With nothing new, the witnesses see the same checkpoint again this often, so that their cosignatures
// stay fresh: 1,440 pushes a day to each while idle.
constexpr auto idlePushEvery = std::chrono::seconds(60);

// Rows received after this never get a leaf: the service refused them (403), so one found stored
// was put there by something else.
std::int64_t lastArrival(const Settings& settings) {
    if (!settings.stageEndUs) return std::numeric_limits<std::int64_t>::max();
    return *settings.stageEndUs + settings.graceSeconds * 1000000;
}

// When the record closes: every submission accepted by the end has had its answer by then.
std::optional<std::int64_t> closingTime(const Settings& settings) {
    if (!settings.stageEndUs) return std::nullopt;
    return lastArrival(settings) +
           std::chrono::duration_cast<std::chrono::microseconds>(Batcher::answerLimit).count() + 1000000;
}

Entry entryOf(const Leaf& leaf) {
    return {.receipt = leaf.receipt, .receivedUs = leaf.receivedUs, .digest = leaf.digest};
}

void readLeaves(Store& store, Publisher& publisher, std::int64_t size) {
    for (std::int64_t from = publisher.size(); from < size; from = publisher.size())
        store.leaves(from, std::min(size, from + readPiece),
                     [&](const Leaf& leaf) { publisher.add(entryOf(leaf)); });
}

}  // namespace

void removeUnfinished(const std::filesystem::path& directory);

Signer loadSigner(const std::string& path, KeyType type) {
    if (path.empty()) throw RecordError("record_key: the signing key's file is not set");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw RecordError("cannot read the key file " + path);
    // Readable by its owner only: a key others can read is a key others may have copied.
    if (status.st_mode & 0077)
        throw RecordError("the key file " + path + " is readable by others; chmod 600 it");
    std::optional<std::string> text = readWhole(path);
    if (!text) throw RecordError("cannot read the key file " + path);
    std::optional<Signer> signer = Signer::parse(*text);
    std::fill(text->begin(), text->end(), '\0');
    if (!signer || signer->verifier().type != type)
        throw RecordError("the key file " + path + " does not hold " +
                          (type == KeyType::note ? "a record signing key" : "a witness key"));
    return std::move(*signer);
}

std::vector<std::string> publishedWitnesses(const Settings& settings) {
    std::vector<std::string> keys = settings.recordWitnesses;
    std::string failure;
    if (std::optional<WitnessPolicy> policy = parseWitnessPolicy(settings.recordPolicyText, failure))
        for (const PolicyWitness& witness : policy->witnesses)
            if (std::find(keys.begin(), keys.end(), witness.key.text()) == keys.end())
                keys.push_back(witness.key.text());
    return keys;
}

std::int64_t rebuild(Store& store, const Settings& settings, const Signer& signer) {
    writeRecordInfo(settings.recordDir, signer.verifier(), publishedWitnesses(settings), settings.stageEndUs);
    Publisher publisher(settings.recordDir, signer);
    readLeaves(store, publisher, store.recordState().size);
    publisher.publish();
    return publisher.size();
}

Recorder::Recorder(const Settings& settings, Signer signer)
    : settings_(settings), signer_(std::move(signer)) {
    std::string failure;
    if (!settings_.recordPolicyText.empty())
        policy_ = parseWitnessPolicy(settings_.recordPolicyText, failure);
    if (!failure.empty()) throw RecordError("record_policy: " + failure);
}

Recorder::~Recorder() {
    stop();
}

// What a service killed mid-write left: a file never renamed into place.
void removeUnfinished(const std::filesystem::path& directory) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->path().extension() == ".new") std::filesystem::remove(it->path(), error);
}

void Recorder::start() {
    store_ = openStore(settings_);
    removeUnfinished(settings_.recordDir);
    writeRecordInfo(settings_.recordDir, signer_.verifier(), publishedWitnesses(settings_),
                    settings_.stageEndUs);
    publisher_ = std::make_unique<Publisher>(settings_.recordDir, signer_);
    if (policy_ && !policy_->witnesses.empty()) {
        // The proof is read from the tiles in place: those of the newest checkpoint hold every smaller
        // tree's hashes, and a tile replaced meanwhile means a newer checkpoint is on its way.
        auto prove = [directory = settings_.recordDir](
                         std::int64_t oldSize, std::int64_t size) -> std::optional<std::vector<Hash>> {
            try {
                std::unique_ptr<Source> source = openSource(directory);
                TileReader tiles(size, [&](const TileId& tile) -> std::optional<std::string> {
                    std::optional<std::vector<Hash>> hashes = readTile(*source, tile);
                    if (!hashes) return std::nullopt;
                    return tileBytes(*hashes);
                });
                return consistencyProof(tiles, oldSize, size);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        pusher_ = std::make_unique<Pusher>(
            policy_->witnesses, prove,
            [this](const PolicyWitness& witness, const std::string& body, const NoteSignature& cosignature,
                   std::int64_t size) { cosigned(witness, body, cosignature, size); });
        pusher_->start();
    }
    RecordState state = store_->recordState();
    closed_ = state.closed;
    // The tiles are written again off the start: a large record (3 s a million entries) must not
    // keep a restarted service from answering.
    thread_ = std::thread([this, size = state.size] {
        try {
            catchUp(size);
            logLine(
                {{"event", "record_ready"}, {"size", publisher_->size()}, {"closed", std::int64_t{closed_}}});
        } catch (const std::exception& error) {
            logLine({{"event", "record_error"}, {"message", std::string_view(error.what())}});
        }
        run();
    });
}

void Recorder::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (pusher_) pusher_->stop();
}

void Recorder::offer(const std::string& note) {
    lastNote_ = note;
    offered_ = std::chrono::steady_clock::now();
    if (!pusher_) return;
    std::optional<Note> parsed = parseNote(note);
    if (std::optional<Checkpoint> checkpoint = parsed ? parseCheckpoint(parsed->body) : std::nullopt)
        pusher_->offer(note, *checkpoint);
}

void Recorder::cosigned(const PolicyWitness& witness, const std::string& body,
                        const NoteSignature& cosignature, std::int64_t size) {
    try {
        publisher_->addCosignature(body, cosignature, size);
    } catch (const std::exception& error) {
        logLine({{"event", "record_error"}, {"message", std::string_view(error.what())}});
    }
    // Only changes are logged: a checkpoint that missed the quorum (seen once a larger one is cosigned)
    // and the first to meet it again. A late cosignature of an older checkpoint changes nothing.
    if (size < quorumSize_) return;
    if (size > quorumSize_) {
        if (!quorumNames_.empty() && !quorumMet(*policy_, quorumNames_)) {
            logLine({{"event", "witness_quorum_missed"},
                     {"size", quorumSize_},
                     {"witnesses", std::int64_t(quorumNames_.size())}});
            quorumShown_ = false;
        }
        quorumSize_ = size;
        quorumNames_.clear();
    }
    const bool before = quorumMet(*policy_, quorumNames_);
    quorumNames_.insert(witness.name);
    if (!before && !quorumShown_ && quorumMet(*policy_, quorumNames_)) {
        quorumShown_ = true;
        logLine(
            {{"event", "witness_quorum"}, {"size", size}, {"witnesses", std::int64_t(quorumNames_.size())}});
    }
}

void Recorder::run() {
    std::unique_lock lock(mutex_);
    bool more = false;  // the last round left leaves to give: a backlog goes on at once
    for (;;) {
        const bool stopping =
            more ? stopping_ : wake_.wait_for(lock, roundEvery, [this] { return stopping_; });
        lock.unlock();
        // A database or a disk that fails now may be back in a second: the round is tried again, and
        // what it did not do waits in the database, never lost.
        try {
            more = round();
        } catch (const std::exception& error) {
            more = false;
            logLine({{"event", "record_error"}, {"message", std::string_view(error.what())}});
        }
        if (stopping && !more) return;
        lock.lock();
    }
}

bool Recorder::round() {
    if (pusher_ && !lastNote_.empty() && std::chrono::steady_clock::now() - offered_ >= idlePushEvery)
        offer(lastNote_);
    if (closed_) {
        RecordState state = store_->recordState();
        if (state.waiting != refused_) {
            refused_ = state.waiting;
            logLine({{"event", "record_refused"}, {"waiting", state.waiting}, {"size", state.size}});
        }
        return false;
    }
    const std::optional<std::int64_t> closing = closingTime(settings_);
    const bool closeNow = closing && nowUs() >= *closing;
    const std::int64_t sizeBefore = publisher_->size();
    RecordState state = store_->integrate(integrateMost, lastArrival(settings_));
    // At the close, the leaves first, however many rounds it takes; the close is refused (and tried
    // again) if another service gave leaves meanwhile.
    while (closeNow && !state.closed && state.waiting > 0) {
        const std::int64_t before = state.size;
        state = store_->integrate(integrateMost, lastArrival(settings_));
        if (state.size == before) break;
    }
    if (state.size > publisher_->size()) catchUp(state.size);
    if (closeNow && !state.closed && store_->closeRecord(state.size)) {
        closed_ = true;
        catchUp(state.size);
        logLine({{"event", "record_closed"}, {"size", state.size}});
    }
    if (state.closed) closed_ = true;
    return !closed_ && !closeNow && state.waiting > 0 && state.size > sizeBefore;
}

// The leaves are read back rather than taken from the transaction that gave them: on a database
// that several services share, the leaves between ours may be another's.
void Recorder::catchUp(std::int64_t size) {
    readLeaves(*store_, *publisher_, size);
    offer(publisher_->publish());
    logLine({{"event", "record_checkpoint"}, {"size", publisher_->size()}});
}

}  // namespace zorvik::record
