/*
 * Judges a submission request and builds the reply to it, working only on its arguments. framingOf
 * and pathOf supply values for a Head, which judgeHead tests in a fixed order, returning the first
 * refusal or nothing. parseBody takes the digest from a body, clientAddress settles whose address
 * counts, and acceptedText lays out the receipt. The small functions between them pair each other
 * outcome with its status and text.
 */
#include "http/checks.hpp"

#include <algorithm>
#include <charconv>

#include "base/address.hpp"
#include "http/replies.hpp"
#include "text.hpp"

namespace zorvik {

// A Transfer-Encoding decides alone, and Content-Length is then not looked at.
Framing framingOf(std::optional<std::string_view> transferEncoding,
                  std::optional<std::string_view> contentLength) {
    if (transferEncoding) {
        // Only chunked can be read; anything else leaves the body's end unknown (RFC 9112, 6.3).
        if (common::asciiLowerCase(common::trim(*transferEncoding)) == "chunked")
            return {Framing::Chunked, 0};
        return {Framing::Invalid, 0};
    }
    if (!contentLength) return {Framing::Length, 0};  // no body at all
    std::string_view text = common::trim(*contentLength);
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The number must fill the whole field: "5, 5" and "+5" are Invalid, and so is a value beyond
    // 64 bits, which from_chars reports instead of wrapping.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return {Framing::Invalid, 0};
    return {Framing::Length, length};
}

std::string pathOf(std::string_view target) {
    // The query is cut off before decoding, so an encoded %3F becomes a '?' within the path and
    // does not start a query.
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned value = 0;
        // Decodes only when two hex digits follow: "%2F" gives '/', while in "%2G" parsing stops a
        // character early and the '%' is copied as it stands. The result is not decoded again, so
        // "%252F" gives "%2F".
        if (target[i] == '%' && i + 2 < target.size() &&
            std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16).ptr ==
                target.data() + i + 3) {
            path += static_cast<char>(value);
            i += 2;
        } else {
            path += target[i];
        }
    }
    return path;
}

std::optional<Reply> judgeHead(const Head& head, const Settings& settings) {
    if (head.path != "/") return Reply{404, std::string(replies::notFound)};
    if (head.method != "POST") return Reply{405, std::string(replies::notAllowed), "Allow", "POST"};
    // The last moment still counts: with an end at 100 s and 5 s of grace, 105000000 passes and
    // 105000001 is refused. The reply names the end without the grace. The limits set in
    // applySetting keep this sum inside 64 bits.
    if (settings.stageEndUs && head.arrivedUs > *settings.stageEndUs + settings.graceSeconds * 1000000)
        return Reply{403, std::string(replies::closed) + formatUtc(*settings.stageEndUs, false)};
    if (!acceptableContentType(head.contentType)) return Reply{415, std::string(replies::badType)};
    if (head.framing.kind == Framing::Invalid) return badRequest();
    // Only a declared length can be compared here, as a chunked body's size is not in the head.
    // 1024 bytes pass, 1025 do not.
    if (head.framing.kind == Framing::Length && head.framing.length > maxBodyBytes)
        return Reply{413, std::string(replies::tooBig)};
    return std::nullopt;
}

Reply rateLimited() {
    // Reply holds bare pointers for its header, so they must outlive it; string literals do.
    return {429, std::string(replies::tooMany), "Retry-After", "1"};
}

Reply badRequest() {
    return {400, std::string(replies::badHttp)};
}

Reply badBody() {
    return {400, std::string(replies::badBody)};
}

Reply notStored() {
    return {503, std::string(replies::notStored), "Retry-After", "5"};
}

Reply outcomeUnknown() {
    return {504, std::string(replies::outcomeUnknown), "Retry-After", "5"};
}

Reply accepted(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs,
               std::string_view recordUrl, std::string_view token) {
    return {200, acceptedText(digest, receipt, receivedUs, recordUrl, token)};
}

std::optional<std::string> parseBody(std::string_view body) {
    constexpr std::string_view head = "{\"sha256\":\"", tail = "\"}";
    if (body.size() != head.size() + 64 + tail.size() || !body.starts_with(head) || !body.ends_with(tail))
        return std::nullopt;
    std::string_view digest = body.substr(head.size(), 64);
    // Capital hex digits are refused, so each digest has a single spelling.
    bool hex = std::all_of(digest.begin(), digest.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) return std::nullopt;
    return std::string(digest);
}

bool acceptableContentType(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    if (common::asciiLowerCase(common::trim(contentType.substr(0, semicolon))) != "application/json")
        return false;
    if (semicolon == std::string_view::npos) return true;
    std::string parameter = common::asciiLowerCase(common::trim(contentType.substr(semicolon + 1)));
    // One parameter only, and it may only say what JSON already is.
    return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

std::optional<std::string> canonicalAddress(std::string_view text) {
    std::optional<IpAddress> address = parseIpAddress(common::trim(text));
    if (!address) return std::nullopt;
    return ipText(*address);
}

std::string clientAddress(const Peer& peer, const std::vector<std::string>& trustedProxies) {
    // The flag, not an empty address, marks a Unix socket. A TCP peer with an empty address is
    // never trusted, even if the list held an empty entry.
    std::string own = peer.unixSocket ? "unix" : canonicalAddress(peer.address).value_or(peer.address);
    bool trusted = peer.unixSocket ||
                   (!peer.address.empty() &&
                    std::any_of(trustedProxies.begin(), trustedProxies.end(), [&](const std::string& proxy) {
                        return canonicalAddress(proxy).value_or(proxy) == own;
                    }));
    if (!trusted) return own;
    if (auto real = canonicalAddress(peer.xRealIp)) return *real;
    // The last entry is the one our proxy appended; earlier ones are whatever the client claimed.
    std::string_view forwarded = peer.xForwardedFor;
    std::size_t comma = forwarded.rfind(',');
    if (auto last =
            canonicalAddress(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1)))
        return *last;
    return own;
}

std::string acceptedText(const std::string& digest, std::int64_t receipt, std::int64_t receivedUs,
                         std::string_view recordUrl, std::string_view token) {
    // The client prints the first line after its own 23 columns; each line is cut for an 80-column
    // console, the token over lines of its own letters, which the readers of receipts join again.
    constexpr std::size_t columns = 80;
    // formatUtc gives "2026-11-20T12:34:56.123456Z". The T at index 10 and the final Z become
    // blanks, and with "UTC" added it reads "2026-11-20 12:34:56.123456 UTC".
    std::string time = formatUtc(receivedUs);  // the entry's own form, the µs in it
    time[10] = ' ';
    time.back() = ' ';
    std::string text = std::string(replies::accepted) + digest.substr(0, 8) + "… (nr " +
                       std::to_string(receipt) + ")\n" + std::string(replies::arrivedAt) + time + "UTC";
    if (!token.empty()) {
        // The first piece shares its line with the label, so it is shorter. With a label of 10
        // bytes, a token of 200 is cut into 70, 80 and 50. The label must not exceed 80 bytes, or
        // the unsigned subtraction would wrap.
        const std::size_t first = std::min(token.size(), columns - replies::receiptAt.size());
        text += "\n" + std::string(replies::receiptAt) + std::string(token.substr(0, first));
        for (std::size_t at = first; at < token.size(); at += columns)
            text += "\n" + std::string(token.substr(at, columns));
    }
    // The address is kept on one line whatever its length.
    if (!recordUrl.empty()) text += "\n" + std::string(replies::recordAt) + std::string(recordUrl);
    return text;
}

}  // namespace zorvik
