// What the two ends of a witness exchange take from each other: the `add-checkpoint` body a witness
// reads, the tlog-policy files both ends read, and the reply a log reads back. The first byte picks
// which; whatever arrives, nothing crashes, and what is accepted holds to its rules:
// - a body read is written back byte for byte, with at most 63 proof lines;
// - a witness's judgement never cosigns a tree smaller than, or of the same size but another root
//   than, the one it cosigned last, nor a larger one without a proof that verifies;
// - a policy read has cosignature keys, addresses ending in '/', groups no larger than their members;
// - a reply taken as a cosignature carries the witness's valid signature over the checkpoint sent.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "record/add_checkpoint.hpp"
#include "record/note.hpp"
#include "record/policy.hpp"
#include "record/push.hpp"
#include "record/tree.hpp"

namespace {

using namespace zorvik::record;

void require(bool condition) {
    if (!condition) std::abort();
}

// Fixed keys, made once: the fuzzer cannot forge their signatures, so a reply that passes for a
// cosignature would be a fault of the reply's reader.
struct Keys {
    Signer log = Signer::generate("log.example", KeyType::note);
    Signer witness = Signer::generate("witness.example/w", KeyType::cosignature);
    LogKeys logs{{"log.example", {log.verifier()}}};
};

const Keys& keys() {
    static const Keys made;
    return made;
}

void body(std::string_view text, unsigned char pick) {
    if (std::optional<AddCheckpointRequest> request = parseAddCheckpoint(text)) {
        require(request->proof.size() <= maxProofLines);
        require(addCheckpointBody(request->oldSize, request->proof, noteText(request->note)) == text);
        // The witness's last cosigned tree, of a size near the offered one and a root of the input.
        std::optional<Checkpoint> last;
        if (pick % 3 != 0)
            last = Checkpoint{.origin = request->checkpoint.origin,
                              .size = request->oldSize,
                              .root = pick % 3 == 1 ? request->checkpoint.root : leafHash(text.substr(0, 8))};
        const WitnessAnswer answer = judgeAddCheckpoint(*request, last);
        require(answer.status == 200 || answer.status == 409 || answer.status == 422);
        if (answer.status == 200) {
            const std::int64_t lastSize = last ? last->size : 0;
            const Hash lastRoot = last ? last->root : emptyRoot();
            require(request->checkpoint.size >= lastSize);
            require(verifyConsistency(lastSize, lastRoot, request->checkpoint.size, request->checkpoint.root,
                                      request->proof));
        }
    }
    const auto screened = screenAddCheckpoint(text, keys().logs);
    if (const auto* answer = std::get_if<WitnessAnswer>(&screened))
        require(answer->status != 200 && answer->status >= 400 && answer->status < 500);
}

void policy(std::string_view text) {
    std::string failure;
    if (std::optional<WitnessPolicy> read = parseWitnessPolicy(text, failure)) {
        for (const PolicyWitness& witness : read->witnesses) {
            require(witness.key.type == KeyType::cosignature);
            require(witness.url.ends_with('/'));
        }
        for (const auto& [name, group] : read->groups) require(group.needed <= group.members.size());
        std::set<std::string> everyone;
        for (const PolicyWitness& witness : read->witnesses) everyone.insert(witness.name);
        quorumMet(*read, everyone);
        quorumMet(*read, {});
    } else {
        require(!failure.empty());
    }
    failure.clear();
    if (std::optional<LogKeys> logs = parseLogPolicy(text, failure))
        for (const auto& [origin, verifiers] : *logs)
            for (const Verifier& verifier : verifiers) require(verifier.name == origin);
    else
        require(!failure.empty());
}

void reply(std::string_view text, unsigned char pick) {
    // "<content type>\n<body>": the status from the first byte, among those a witness may give.
    static constexpr long statuses[] = {200, 400, 403, 404, 409, 422, 500, 302};
    const long status = statuses[pick % 8];
    const std::size_t split = text.find('\n');
    const std::string_view type = split == std::string_view::npos ? text : text.substr(0, split);
    const std::string_view replyBody = split == std::string_view::npos ? "" : text.substr(split + 1);
    const std::string checkpoint =
        checkpointBody({.origin = "log.example", .size = 5, .root = leafHash("x")});
    const PushAnswer answer = judgePushReply(status, type, replyBody, keys().witness.verifier(), checkpoint);
    if (answer.result == PushResult::cosigned) {
        require(status == 200);
        Note note{.body = checkpoint, .signatures = {answer.cosignature}};
        require(verifyCosignature(keys().witness.verifier(), note) == answer.timestamp);
    }
    if (answer.result == PushResult::conflict) require(status == 409 && answer.size >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            body(text, data[0] / 3);
            break;
        case 1:
            policy(text);
            break;
        default:
            reply(text, data[0] / 3);
            break;
    }
    return 0;
}
