/*
 * Keeps one thread that sends the newest offered checkpoint to each witness and acts on the
 * answers. Each turn of run() starts the requests that are due, lets libcurl move the open ones
 * on, passes the completed ones to finish(), then sleeps until there is network activity, a wakeup
 * or the next due time. Other threads reach it through the offer fields and the stop flag, both
 * under the mutex, followed by a wakeup. The peers are touched by that thread alone once it runs,
 * so they need no lock.
 */
#include "record/pusher.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "log.hpp"
#include "record/add_checkpoint.hpp"
#include "record/push.hpp"

namespace zorvik::record {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t replyMost = 16384;  // a few cosignature lines, or a short error text
constexpr auto conflictBackoff = std::chrono::milliseconds(100);  // doubled at each retry
constexpr std::int64_t repeatsLogged = 60;  // a run of the same failure is logged once in this many

// A reply's text as a log field: printable ASCII, one line, short.
std::string excerpt(std::string_view text) {
    // Bytes outside ASCII become spaces whether char is signed or not: they compare below ' ' in
    // the one case and above 0x7f in the other.
    std::string out;
    for (char c : text.substr(0, 200)) out += (c >= ' ' && c < 0x7f) ? c : ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string bodyOf(const std::string& note) {
    std::optional<Note> parsed = parseNote(note);
    return parsed ? parsed->body : std::string();
}

}  // namespace

// What the thread remembers about one witness, and its single request. `easy` doubles as the sign
// that a request is in flight. libcurl holds pointers to `body`, `reply` and `headers` during a
// transfer, so none of them may be replaced or freed before the request has ended.
struct Pusher::Peer {
    PolicyWitness witness;
    std::int64_t knownSize = 0;  // the size it last cosigned, as far as the log knows (0: it has not said)
    std::uint64_t sent = 0;      // the offer last sent
    int conflicts = 0;           // 409s for that offer
    std::optional<Clock::time_point> retryAt;  // a resend after a 409 is due then
    double tokens = burst;
    Clock::time_point refilled = Clock::now();

    // The request in flight.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // `note` and `checkpoint` are copies of the offer as sent, so an offer that arrives during the
    // request does not change what the answer is checked against.
    std::string body, reply, note;
    Checkpoint checkpoint;
    std::int64_t oldSize = 0;
    Clock::time_point started;

    // The last outcome that was not a cosignature, to log a run of it once.
    std::string failing;
    std::int64_t repeats = 0;

    // The handle must already be out of the multi handle. The header list goes after the handle
    // that refers to it, and the null `easy` lets startDue() use the peer again.
    void endRequest() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        easy = nullptr;
        headers = nullptr;
    }
};

Pusher::Pusher(std::vector<PolicyWitness> witnesses, Prove prove, Cosigned cosigned)
    : prove_(std::move(prove)), cosigned_(std::move(cosigned)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (PolicyWitness& witness : witnesses) {
        peers_.push_back(std::make_unique<Peer>());
        peers_.back()->witness = std::move(witness);
    }
}

Pusher::~Pusher() {
    // A joinable std::thread must not be destroyed, as that ends the program. stop() returns at
    // once if the thread never started or has already been joined.
    stop();
}

void Pusher::start() {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("libcurl cannot start");
    thread_ = std::thread([this] { run(); });
}

void Pusher::offer(std::string note, const Checkpoint& checkpoint) {
    {
        // The note, its checkpoint and the count change under one lock, so startDue() copies three
        // values that belong together.
        std::lock_guard lock(mutex_);
        offeredNote_ = std::move(note);
        offered_ = checkpoint;
        ++offers_;
    }
    // Without the wakeup the thread could sleep on for up to a second. Before start() there is
    // nothing to wake: the offer is kept, and the first turn of run() finds it.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Pusher::stop() {
    if (!thread_.joinable()) return;
    {
        // The flag is set before the wakeup, so the loop sees it on its next turn. The multi
        // handle is freed only after the join, because the thread uses it until it returns.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    multi_ = nullptr;
}

void Pusher::run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        startDue(now, wake);
        int running = 0;
        curl_multi_perform(multi, &running);
        while (CURLMsg* message = curl_multi_info_read(multi, &running)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (auto& peer : peers_)
                if (peer->easy == message->easy_handle) {
                    const int result = message->data.result;
                    // The handle leaves the multi handle before finish() cleans it up, the order
                    // libcurl requires.
                    curl_multi_remove_handle(multi, peer->easy);
                    finish(*peer, result);
                }
        }
        const bool busy = std::any_of(peers_.begin(), peers_.end(),
                                      [](const auto& peer) { return peer->easy || peer->retryAt; });
        {
            std::lock_guard lock(mutex_);
            const bool unsent = std::any_of(peers_.begin(), peers_.end(),
                                            [&](const auto& peer) { return peer->sent < offers_; });
            // Stopping waits for requests in flight, for resends after a 409 and for peers that
            // have not yet taken up the last offer, including those short of a token. An offer
            // counts as taken up even when no proof could be made for it, so such a peer does not
            // hold up the end.
            if (stopping_ && !busy && !unsent) return;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        // A due time that has just passed would give zero or a negative wait; the lower bound of 1
        // ms keeps the timeout valid and the loop from spinning.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 1000)),
                        nullptr);
    }
}

// Opens a request for each peer that has something to send and a token to pay for it. For a peer
// that must wait, `wake` is moved forward to the moment it can go, so run() does not oversleep.
void Pusher::startDue(Clock::time_point now, Clock::time_point& wake) {
    std::string note;
    Checkpoint checkpoint;
    std::uint64_t offers = 0;
    {
        // Copied out so that a thread calling offer() never waits for the proofs and libcurl calls
        // below.
        std::lock_guard lock(mutex_);
        note = offeredNote_;
        checkpoint = offered_;
        offers = offers_;
    }
    for (auto& each : peers_) {
        Peer& peer = *each;
        const double elapsed = std::chrono::duration<double>(now - peer.refilled).count();
        // One token a second, fractions kept, up to `burst`: 0.5 tokens are 0.75 a quarter of a
        // second later, and a peer idle for an hour still has 3.
        peer.tokens = std::min<double>(burst, peer.tokens + elapsed);
        peer.refilled = now;
        if (peer.easy || offers == 0) continue;
        const bool fresh = peer.sent < offers;
        // A new offer goes without waiting for the backoff of an older one; only a resend of the
        // same checkpoint has to reach `retryAt`.
        if (!fresh && !(peer.retryAt && now >= *peer.retryAt)) {
            if (peer.retryAt) wake = std::min(wake, *peer.retryAt);
            continue;
        }
        if (peer.tokens < 1) {
            // With 0.25 tokens the wait is 750 + 1 ms; the extra millisecond makes up for the
            // fraction the cast drops.
            wake = std::min(wake,
                            now + std::chrono::milliseconds(static_cast<int>((1 - peer.tokens) * 1000) + 1));
            continue;
        }
        // Done only once a token is there, so a peer that had to wait takes the offer that is
        // newest by then. A resend skips this and keeps its note and its count of conflicts.
        if (fresh) {
            peer.sent = offers;
            peer.conflicts = 0;
            peer.note = note;
            peer.checkpoint = checkpoint;
        }
        peer.retryAt.reset();
        if (peer.knownSize > peer.checkpoint.size) continue;  // it saw a larger tree: wait for ours to grow
        // `knownSize` is 0 after a start, so the first request claims nothing about the witness.
        // If it has cosigned size 100 and the tree has 120 leaves, its 409 names 100, and the
        // resend carries the proof from 100 to 120.
        std::optional<std::vector<Hash>> proof = prove_(peer.knownSize, peer.checkpoint.size);
        if (!proof || proof->size() > maxProofLines) {
            logLine({{"event", "witness_no_proof"},
                     {"witness", std::string_view(peer.witness.name)},
                     {"old", peer.knownSize},
                     {"size", peer.checkpoint.size}});
            continue;
        }
        // Taken after the checks above, so a checkpoint that cannot be sent costs no token.
        peer.tokens -= 1;
        peer.oldSize = peer.knownSize;
        peer.body = addCheckpointBody(peer.oldSize, *proof, peer.note);
        peer.reply.clear();
        peer.started = now;
        const std::string url = peer.witness.url + "add-checkpoint";
        CURL* easy = curl_easy_init();
        if (!easy) continue;
        peer.easy = easy;
        // No Expect: 100-continue, which would hold a body over 1 KiB back for a second.
        peer.headers = curl_slist_append(nullptr, "Expect:");
        peer.headers = curl_slist_append(peer.headers, "Content-Type: text/plain");
        // libcurl copies the URL, so the local string may go. It does not copy the POSTFIELDS data
        // but reads it from `peer.body` during the transfer.
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(requestTimeout.count()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, peer.headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, peer.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(peer.body.size()));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "zorvik-service");
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &peer.reply);
        // The plus sign turns the lambda into a plain function pointer; curl_easy_setopt is
        // variadic and would not convert it.
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* into) -> size_t {
                auto* text = static_cast<std::string*>(into);
                if (text->size() + size > replyMost) return 0;  // ends the transfer with an error
                text->append(data, size);
                return size;
            });
        curl_multi_add_handle(static_cast<CURLM*>(multi_), easy);
    }
}

void Pusher::finish(Peer& peer, int curlResult) {
    long status = 0;
    char* type = nullptr;
    curl_easy_getinfo(peer.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(peer.easy, CURLINFO_CONTENT_TYPE, &type);
    // Copied before endRequest(), since the text behind `type` belongs to the handle and goes with
    // it.
    const std::string contentType = type ? type : "";
    peer.endRequest();
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.started).count();
    const std::string_view name = peer.witness.name;
    // Logs the first failure of a kind, stays quiet for the next 59 and logs the 60th repeat. The
    // status and the message are part of the kind, so a change in either starts a new run. A 409
    // in between leaves the run as it is; a cosignature ends it.
    auto failing = [&](const std::string& kind, std::initializer_list<LogField> fields) {
        if (kind == peer.failing && ++peer.repeats % repeatsLogged != 0) return;
        if (kind != peer.failing) peer.repeats = 0;
        peer.failing = kind;
        logLine(fields);
    };
    // No resend is planned and `knownSize` stays: the witness is tried again with the next offer.
    if (curlResult != CURLE_OK) {
        const std::string message = curl_easy_strerror(static_cast<CURLcode>(curlResult));
        failing("unreachable:" + message, {{"event", "witness_unreachable"},
                                           {"witness", name},
                                           {"size", peer.checkpoint.size},
                                           {"ms", ms},
                                           {"message", std::string_view(message)},
                                           {"repeated", peer.repeats}});
        return;
    }
    const std::string checkpointBody = bodyOf(peer.note);
    const PushAnswer answer =
        judgePushReply(status, contentType, peer.reply, peer.witness.key, checkpointBody);
    switch (answer.result) {
        case PushResult::cosigned:
            // The next proof for this witness starts from the size it has just cosigned.
            peer.knownSize = peer.checkpoint.size;
            if (!peer.failing.empty())
                logLine({{"event", "witness_recovered"}, {"witness", name}, {"after", peer.repeats + 1}});
            peer.failing.clear();
            peer.repeats = 0;
            logLine({{"event", "witness_cosigned"},
                     {"witness", name},
                     {"size", peer.checkpoint.size},
                     {"old", peer.oldSize},
                     {"ms", ms}});
            // Runs on this thread, so a slow callback holds up the requests to all witnesses.
            cosigned_(peer.witness, checkpointBody, answer.cosignature, peer.checkpoint.size);
            return;
        case PushResult::conflict: {
            // The same size again would loop: the witness and the log disagree on more than a size.
            const bool again = answer.size != peer.oldSize && peer.conflicts < conflictRetries;
            // Taken over even when there is no resend, and also when it is lower than the log
            // believed, so that the next offer starts from the witness's own size.
            peer.knownSize = answer.size;
            logLine({{"event", "witness_conflict"},
                     {"witness", name},
                     {"size", peer.checkpoint.size},
                     {"old", peer.oldSize},
                     {"witness_size", answer.size},
                     {"retry", std::int64_t{again}}});
            // The resends wait 100, 200 and 400 ms. A fourth 409 for the same offer plans nothing
            // more, and the peer waits for a new one.
            if (again) peer.retryAt = Clock::now() + conflictBackoff * (1 << peer.conflicts++);
            return;
        }
        case PushResult::refused:
        case PushResult::malformed: {
            const std::string text = excerpt(peer.reply);
            failing(
                "status:" + std::to_string(status) + ":" + answer.why,
                {{"event", answer.result == PushResult::refused ? "witness_refused" : "witness_bad_reply"},
                 {"witness", name},
                 {"status", std::int64_t{status}},
                 {"size", peer.checkpoint.size},
                 {"old", peer.oldSize},
                 {"message", std::string_view(answer.why)},
                 {"reply", std::string_view(text)},
                 {"repeated", peer.repeats}});
            return;
        }
    }
}

}  // namespace zorvik::record
