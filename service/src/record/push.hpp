// The log's side of C2SP tlog-witness's `add-checkpoint`, apart from sockets and clocks: the request
// body, and what each answer a witness may give means for the log. So every answer can be tried on
// made-up bytes; the pusher (pusher.hpp) only sends, times and logs around these two calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "record/note.hpp"
#include "record/tree.hpp"

namespace zorvik::record {

// "old <size>\n", one base64 line a proof hash, the empty line, then the checkpoint note whole.
std::string addCheckpointBody(std::int64_t oldSize, std::span<const Hash> proof, std::string_view note);

enum class PushResult {
    cosigned,   // 200 with a cosignature by the witness's key over this checkpoint
    conflict,   // 409 text/x.tlog.size: the witness last cosigned `size`; resend from there
    refused,    // 400, 403, 404, 422 or another status: nothing to retry for this checkpoint
    malformed,  // a 200 without a good cosignature, or a 409 without a size
};

struct PushAnswer {
    PushResult result = PushResult::refused;
    NoteSignature cosignature;    // for `cosigned`
    std::uint64_t timestamp = 0;  // for `cosigned`: the cosignature's time
    std::int64_t size = 0;        // for `conflict`
    std::string why;              // for the log: what was wrong, in a few words
};

// `contentType` as the reply's header field gave it (parameters allowed); `checkpointBody` the text
// of the checkpoint sent, without its signatures.
PushAnswer judgePushReply(long status, std::string_view contentType, std::string_view replyBody,
                          const Verifier& witness, std::string_view checkpointBody);

}  // namespace zorvik::record
