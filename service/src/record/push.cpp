/*
 * Builds the request text for a witness and turns its HTTP answer into a PushAnswer, working only
 * on the bytes passed in. A 409 is judged by its content type and a bare decimal size, a 200 by
 * reading the reply as signature lines of the checkpoint that was sent; another status is refused
 * without a look at the reply. A cosigned answer carries just the one signature that verified, so
 * the caller need not sort through the reply's other lines.
 */
#include "record/push.hpp"

#include <charconv>

#include "record/add_checkpoint.hpp"

namespace zorvik::record {
namespace {

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    return text.substr(0, text.find_last_not_of(" \t") + 1);
}

// Case and parameters do not count, so `Text/X.Tlog.Size; charset=utf-8` passes. Without a
// semicolon, find gives npos and the whole field is compared.
bool isSizeType(std::string_view contentType) {
    std::string type(trimmed(contentType.substr(0, contentType.find(';'))));
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return type == sizeType;
}

PushAnswer failed(PushResult result, std::string why) {
    return {.result = result, .cosignature = {}, .timestamp = 0, .size = 0, .why = std::move(why)};
}

}  // namespace

std::string addCheckpointBody(std::int64_t oldSize, std::span<const Hash> proof, std::string_view note) {
    std::string body = "old " + std::to_string(oldSize) + "\n";
    for (const Hash& hash : proof)
        body += base64(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size())) + "\n";
    body += "\n";
    body += note;
    return body;
}

PushAnswer judgePushReply(long status, std::string_view contentType, std::string_view replyBody,
                          const Verifier& witness, std::string_view checkpointBody) {
    if (status == 409) {
        if (!isSizeType(contentType))
            return failed(PushResult::malformed, "a 409 that is not text/x.tlog.size");
        std::string_view text = replyBody;
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::int64_t size = -1;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        // from_chars stops at the first character that is no digit, so `end` must reach the end of
        // the text: "12" and "12\n" give 12, while "12x", "007", an empty body or a number past 64
        // bits is malformed.
        if (error != std::errc() || end != text.data() + text.size() || text.empty() || size < 0 ||
            (text.size() > 1 && text[0] == '0'))
            return failed(PushResult::malformed, "a 409 whose body is not a size");
        return {.result = PushResult::conflict, .cosignature = {}, .timestamp = 0, .size = size, .why = {}};
    }
    if (status != 200) return failed(PushResult::refused, "HTTP status " + std::to_string(status));
    // The reply's lines are signature lines of the note sent: read as that note's, they are checked
    // by the one rule every note reader applies.
    std::optional<Note> note = parseNote(std::string(checkpointBody) + "\n" + std::string(replyBody));
    if (!note) return failed(PushResult::malformed, "a 200 whose body is not signature lines");
    // The signatures must hold over exactly the text sent, wherever the parse put the end of the
    // body.
    note->body = std::string(checkpointBody);
    std::optional<std::uint64_t> timestamp = verifyCosignature(witness, *note);
    if (!timestamp) return failed(PushResult::malformed, "a 200 without a cosignature by " + witness.name);
    // verifyCosignature gives a time but not the line it came from, so each candidate is tried
    // alone in a note of one signature until one gives that same time.
    for (const NoteSignature& signature : note->signatures)
        if (signature.name == witness.name && signature.id == witness.id && signature.bytes.size() == 72) {
            Note one{.body = note->body, .signatures = {signature}};
            if (verifyCosignature(witness, one) == timestamp)
                return {.result = PushResult::cosigned,
                        .cosignature = signature,
                        .timestamp = *timestamp,
                        .size = 0,
                        .why = {}};
        }
    return failed(PushResult::malformed, "a 200 without a cosignature by " + witness.name);
}

}  // namespace zorvik::record
