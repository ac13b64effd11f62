/*
 * Packs a receipt into a short token, unpacks it, checks it and finds tokens in pasted text. A
 * token is 108 bytes (number, time, digest, signature) written as 144 characters of URL-safe
 * base64. The signature covers the text of receiptBody(), not the packed bytes, so signing,
 * checking and the note form all go through that one function. Parsing proves only the shape of a
 * token: whether the log signed it is known after verifyReceipt().
 */
#include "record/receipt.hpp"

#include <algorithm>

namespace zorvik::record {
namespace {

constexpr std::size_t receiptBytes = 5, timeBytes = 7, digestBytes = 32, signatureBytes = 64;
constexpr std::size_t tokenBytes = receiptBytes + timeBytes + digestBytes + signatureBytes;
constexpr std::string_view label = "pokwitowanie:";

bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// 258 in five bytes is 00 00 00 01 02. Higher bits that do not fit are dropped silently, so the
// caller checks the range first.
void putBigEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>(value >> (8 * i) & 0xff);
}

std::uint64_t getBigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    // Without the cast a byte of 0x80 or more could be a negative char, and its sign would
    // overwrite the bytes already read.
    for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

// Takes exactly 64 lowercase hex digits and gives nothing for other input. hexOf() writes
// lowercase too, so a digest comes out of a token letter for letter as it went in, and the signed
// text can be rebuilt from it.
std::optional<std::string> digestBytesOf(std::string_view hex) {
    if (hex.size() != 2 * digestBytes) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex[i] >= '0' && hex[i] <= '9'   ? hex[i] - '0'
                   : hex[i] >= 'a' && hex[i] <= 'f' ? hex[i] - 'a' + 10
                                                    : -1;
        int low = hex[i + 1] >= '0' && hex[i + 1] <= '9'   ? hex[i + 1] - '0'
                  : hex[i + 1] >= 'a' && hex[i + 1] <= 'f' ? hex[i + 1] - 'a' + 10
                                                           : -1;
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return hex;
}

// The token's letters at the start of `text`, over the lines that hold nothing else.
std::string tokenAfter(std::string_view text) {
    std::string token;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        // The first line may be blank, so a token can begin on the line below its label. After
        // that a blank line ends it, as does a line with any other character, such as a space
        // between two words.
        if (line.empty() && !first) break;
        if (!std::all_of(line.begin(), line.end(), isTokenChar)) break;
        token += line;
        first = false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return token;
}

}  // namespace

// The log's name is part of the signed text, so a signature made under one origin does not hold
// for another.
std::string receiptBody(std::string_view origin, const Entry& entry) {
    return std::string(receiptPrefix) + std::string(origin) + "\n" + entryText(entry);
}

std::optional<std::string> receiptToken(const Signer& signer, const Entry& entry) {
    std::optional<std::string> digest = digestBytesOf(entry.digest);
    // The number must fit five bytes and the time seven, or putBigEndian() would cut them and the
    // token would name another receipt than the one signed. The highest number is 2^40 - 1.
    if (!digest || entry.receipt < 1 || entry.receipt >= std::int64_t{1} << (8 * receiptBytes) ||
        entry.receivedUs < 0 || entry.receivedUs >= std::int64_t{1} << (8 * timeBytes))
        return std::nullopt;
    std::string bytes;
    putBigEndian(bytes, static_cast<std::uint64_t>(entry.receipt), receiptBytes);
    putBigEndian(bytes, static_cast<std::uint64_t>(entry.receivedUs), timeBytes);
    bytes += *digest;
    bytes += signer.sign(receiptBody(signer.verifier().name, entry));
    std::string token = base64(bytes);
    // '+' and '/' give way to '-' and '_', so the token can stand in a URL as it is. 108 bytes
    // divide by three, so base64 adds no padding to them.
    std::replace(token.begin(), token.end(), '+', '-');
    std::replace(token.begin(), token.end(), '/', '_');
    token.erase(std::find(token.begin(), token.end(), '='), token.end());
    return token;
}

std::optional<Receipt> parseReceiptToken(std::string_view token) {
    // For 108 bytes the length is (432 + 2) / 3 = 144. The alphabet is checked before the letters
    // are swapped back, so a token in ordinary base64 with '+' or '/' is turned down.
    if (token.size() != (tokenBytes * 4 + 2) / 3 || !std::all_of(token.begin(), token.end(), isTokenChar))
        return std::nullopt;
    std::string text(token);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // The outer % 4 matters when the length is already a multiple of four, as 144 is: without it
    // four '=' would be added.
    text.append((4 - text.size() % 4) % 4, '=');
    std::optional<std::string> bytes = unbase64(text);
    if (!bytes || bytes->size() != tokenBytes) return std::nullopt;
    const std::string_view all = *bytes;
    Receipt receipt{
        .entry = {.receipt = static_cast<std::int64_t>(getBigEndian(all.substr(0, receiptBytes))),
                  .receivedUs = static_cast<std::int64_t>(getBigEndian(all.substr(receiptBytes, timeBytes))),
                  .digest = hexOf(all.substr(receiptBytes + timeBytes, digestBytes))},
        .signature = std::string(all.substr(tokenBytes - signatureBytes))};
    // receiptToken() makes no token for a number below 1, so none is accepted here.
    if (receipt.entry.receipt < 1) return std::nullopt;
    return receipt;
}

// Rebuilds the signed text and puts the token's signature under it as an ordinary note. The
// signature is not checked here.
std::string receiptNote(const Verifier& log, const Receipt& receipt) {
    return noteText({.body = receiptBody(log.name, receipt.entry),
                     .signatures = {{.name = log.name, .id = log.id, .bytes = receipt.signature}}});
}

bool verifyReceipt(const Verifier& log, const Receipt& receipt) {
    return log.type == KeyType::note && log.verify(receiptBody(log.name, receipt.entry), receipt.signature);
}

// With a label, the text around the token falls away. Without one only blanks are removed, so
// stray punctuation stays in the result and parseReceiptToken() refuses it.
std::string receiptTokenIn(std::string_view pasted) {
    if (const std::size_t at = pasted.find(label); at != std::string_view::npos)
        return tokenAfter(pasted.substr(at + label.size()));
    std::string token;
    for (char c : pasted)
        if (!isBlank(c)) token += c;
    return token;
}

// One label anywhere means that only labelled tokens count. Each label gives one entry, an empty
// one if no token follows, so the entries match the labels in number and order. Without a label
// each line that is not blank is an entry of its own, and a token broken over two lines is not
// joined.
std::vector<std::string> receiptTokensIn(std::string_view text) {
    std::vector<std::string> tokens;
    if (text.find(label) != std::string_view::npos) {
        for (std::size_t at = text.find(label); at != std::string_view::npos; at = text.find(label, at + 1))
            tokens.push_back(tokenAfter(text.substr(at + label.size())));
        return tokens;
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (std::string token = receiptTokenIn(text.substr(0, end)); !token.empty()) tokens.push_back(token);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return tokens;
}

}  // namespace zorvik::record
