/*
 * Reads, writes, signs and checks notes: a body, a blank line, then one line for each signature.
 * Keys come in as text, and their ID is worked out again from name, type and public key before a
 * Verifier or Signer is handed out. A log's signature covers the body alone, while a cosignature
 * covers the body behind a header that holds its time. The parsers return nothing on malformed
 * text, whereas making a key or a signature throws on failure. Signatures cover exact bytes, so a
 * body must be kept as it was read.
 */
#include "record/note.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace zorvik::record {
namespace {

constexpr std::string_view dash = "\xE2\x80\x94 ";  // U+2014 and a blank open a signature line
constexpr std::string_view privatePrefix = "PRIVATE+KEY+";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string bytesOf(const PublicKey& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Fills from the right, so leading zeros stay: 0x2a gives "0000002a".
std::string hex8(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xf];
    return text;
}

// Takes exactly eight digits and no capitals, the one spelling hex8 writes.
std::optional<std::uint32_t> parseHex8(std::string_view text) {
    std::uint32_t value = 0;
    if (text.size() != 8) return std::nullopt;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Writes the lowest byte last and drops whatever does not fit: 258 in two bytes is 01 02.
std::string bigEndian(std::uint64_t value, int bytes) {
    std::string text(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        text[static_cast<std::size_t>(i)] = static_cast<char>(value);
    return text;
}

// The cast to unsigned char matters: a byte of 0x80 or more could otherwise be sign-extended and
// set all the bits above it. More than eight bytes would push the first ones out.
std::uint64_t readBigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

// "<name>+<key ID>+<base64>": the name holds no '+', the key ID is 8 hex digits, and the base64 part,
// which may hold '+', is the rest.
struct KeyText {
    std::string name;
    std::uint32_t id = 0;
    std::string material;  // type byte, then the key
};

std::optional<KeyText> parseKeyText(std::string_view text) {
    std::size_t first = text.find('+');
    // Ten is the two '+' and the eight digits between them. In "log+0123abcd+..." the first '+' is
    // at 3, the second at 12 and the base64 starts at 13. The length is tested first, which keeps
    // text[first + 9] in range.
    if (first == std::string_view::npos || first + 10 > text.size() || text[first + 9] != '+')
        return std::nullopt;
    KeyText key{.name = std::string(text.substr(0, first)), .material = {}};
    std::optional<std::uint32_t> id = parseHex8(text.substr(first + 1, 8));
    std::optional<std::string> material = unbase64(text.substr(first + 10));
    // 33 bytes are the type byte and a 32-byte key or seed. Both callers read material[0] and copy
    // 32 bytes after it without looking at the length again.
    if (!isKeyName(key.name) || !id || !material || material->size() != 33) return std::nullopt;
    key.id = *id;
    key.material = std::move(*material);
    return key;
}

Key publicKey(const PublicKey& key) {
    return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
               &EVP_PKEY_free);
}

// Signing and checking both build their text here and must agree on each byte. The time is part of
// it, so a cosignature cannot be moved to another time, and the first line keeps it apart from a
// signature over the bare body.
std::string cosignedMessage(std::string_view body, std::uint64_t timestamp) {
    return "cosignature/v1\ntime " + std::to_string(timestamp) + "\n" + std::string(body);
}

}  // namespace

std::string base64(std::string_view bytes) {
    // Every three bytes, or part of three, become four characters: a 32-byte root takes 44.
    // EVP_EncodeBlock also writes a zero byte after the text, which lands on the string's own
    // terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Strict: whole groups of four, padding only at the end, nothing else (EVP_DecodeBlock alone would
// take blanks and ignore what padding hides).
std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Stops short of the padding counted above, so an '=' anywhere earlier is refused.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: 44 characters ending in one '=' decode to 33,
    // of which 32 are real.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // For example "AB==" decodes to one zero byte, which encodes as "AA==", so it is refused.
    if (base64(bytes) != text) return std::nullopt;  // bits hidden under the padding
    return bytes;
}

// The first four bytes of SHA-256 over name, line end, type byte and key. The same key under
// another name or type therefore gets another ID, which is how the parsers notice a line whose
// parts do not belong together.
std::uint32_t keyId(std::string_view name, KeyType type, const PublicKey& key) {
    std::string input(name);
    input += '\n';
    input += static_cast<char>(type);
    input += bytesOf(key);
    Hash hash = sha256({reinterpret_cast<const unsigned char*>(input.data()), input.size()});
    return static_cast<std::uint32_t>(readBigEndian({reinterpret_cast<const char*>(hash.data()), 4}));
}

// A blank would end the name early in a signature line, and a '+' would do so in a key's text.
// Bytes are compared as unsigned so that UTF-8 names pass; as negative chars they would count as
// below the blank.
bool isKeyName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '+' || c == 0x7f) return false;
    return true;
}

std::string Verifier::text() const {
    return name + "+" + hex8(id) + "+" + base64(static_cast<char>(type) + bytesOf(key));
}

// Any trouble counts as "does not verify", including a key OpenSSL refuses or a signature that is
// not 64 bytes. No digest is named, since Ed25519 hashes the message itself and takes it in one
// call. EVP_DigestVerify can return negative values for errors, hence the comparison with 1.
bool Verifier::verify(std::string_view message, std::string_view signature) const {
    Key pkey = publicKey(key);
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !context || signature.size() != 64) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::optional<Verifier> parseVerifier(std::string_view text) {
    std::optional<KeyText> parsed = parseKeyText(text);
    if (!parsed) return std::nullopt;
    const auto type = static_cast<KeyType>(parsed->material[0]);
    if (type != KeyType::note && type != KeyType::cosignature) return std::nullopt;
    Verifier verifier{.name = parsed->name, .id = parsed->id, .type = type};
    std::copy_n(parsed->material.begin() + 1, 32, verifier.key.begin());
    // A mistyped name, type or key gives another ID and is caught here.
    if (keyId(verifier.name, type, verifier.key) != verifier.id) return std::nullopt;
    return verifier;
}

// The verifier's key must belong to this seed; generate and parse both derive it with publicOf
// before they come here.
Signer::Signer(Verifier verifier, const std::array<unsigned char, 32>& seed)
    : verifier_(std::move(verifier)), seed_(seed) {
    // libsodium's secret is the seed followed by the public key, which was derived from this seed.
    std::copy(seed_.begin(), seed_.end(), secret_.begin());
    std::copy(verifier_.key.begin(), verifier_.key.end(), secret_.begin() + 32);
}

// Moving an array copies it, so the source is wiped by hand to leave one holder of the secret. A
// signer that has been moved from must not sign.
Signer::Signer(Signer&& other) noexcept
    : verifier_(std::move(other.verifier_)), seed_(other.seed_), secret_(other.secret_) {
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
    OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

// OPENSSL_cleanse is used because a plain memset of memory about to be released may be optimised
// away.
Signer::~Signer() {
    OPENSSL_cleanse(seed_.data(), seed_.size());
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

// The public half is derived from the seed, never taken from the file, so a key file cannot pair
// one key's name and ID with another's secret.
static std::optional<PublicKey> publicOf(const std::array<unsigned char, 32>& seed) {
    Key pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
             &EVP_PKEY_free);
    PublicKey key{};
    // Goes in as the room in the buffer and comes back as the length written.
    std::size_t size = key.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &size) != 1 || size != key.size())
        return std::nullopt;
    return key;
}

Signer Signer::generate(std::string name, KeyType type) {
    // Checked before anything is made from the name: a key named "a+b" could be written by text()
    // but not read back by parse().
    if (!isKeyName(name)) throw std::invalid_argument("a key name has no blanks and no '+'");
    std::array<unsigned char, 32> seed{};
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
        throw std::runtime_error("no randomness for a key");
    std::optional<PublicKey> key = publicOf(seed);
    if (!key) throw std::runtime_error("Ed25519 is not available");
    Verifier verifier{.name = name, .id = keyId(name, type, *key), .type = type, .key = *key};
    Signer signer(std::move(verifier), seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return signer;
}

std::optional<Signer> Signer::parse(std::string_view text) {
    while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
    if (!text.starts_with(privatePrefix)) return std::nullopt;
    std::optional<KeyText> parsed = parseKeyText(text.substr(privatePrefix.size()));
    if (!parsed) return std::nullopt;
    const auto type = static_cast<KeyType>(parsed->material[0]);
    if (type != KeyType::note && type != KeyType::cosignature) return std::nullopt;
    std::array<unsigned char, 32> seed{};
    std::copy_n(parsed->material.begin() + 1, 32, seed.begin());
    OPENSSL_cleanse(parsed->material.data(), parsed->material.size());
    std::optional<PublicKey> key = publicOf(seed);
    // The ID in the text was made from the public key, so it also checks the seed: a changed seed
    // gives another public key and, but for one chance in 2^32, another ID.
    if (!key || keyId(parsed->name, type, *key) != parsed->id) return std::nullopt;
    Signer signer(Verifier{.name = parsed->name, .id = parsed->id, .type = type, .key = *key}, seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return signer;
}

// Writes the line parse() reads. The ID stays that of the public key although the material is the
// seed, which is what lets parse() compare them.
std::string Signer::text() const {
    std::string material(1, static_cast<char>(verifier_.type));
    material.append(reinterpret_cast<const char*>(seed_.data()), seed_.size());
    std::string line =
        std::string(privatePrefix) + verifier_.name + "+" + hex8(verifier_.id) + "+" + base64(material);
    OPENSSL_cleanse(material.data(), material.size());
    return line;
}

std::string Signer::sign(std::string_view message) const {
    // sodium_init() is safe to call from any thread, and after the first call it only returns.
    std::string signature(crypto_sign_BYTES, '\0');
    // sodium_init() returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0 || crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                                                  reinterpret_cast<const unsigned char*>(message.data()),
                                                  message.size(), secret_.data()) != 0)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

std::optional<Note> parseNote(std::string_view text) {
    // The last blank line is the split, so a body may hold blank lines itself. In "a\nb\n\n"
    // followed by signatures, split is 3, the body is "a\nb\n" with its own line end, and the
    // signatures start at 5.
    const std::size_t split = text.rfind("\n\n");
    if (split == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    Note note{.body = std::string(text.substr(0, split + 1)), .signatures = {}};
    std::string_view lines = text.substr(split + 2);
    // A body with no signature lines is not a note.
    if (lines.empty()) return std::nullopt;
    while (!lines.empty()) {
        // Always finds one: the text was checked to end in a line end, so what is left does too,
        // and the prefix removed below stays in range.
        const std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 1);
        if (!line.starts_with(dash)) return std::nullopt;
        line.remove_prefix(dash.size());
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        std::optional<std::string> bytes = unbase64(line.substr(blank + 1));
        // Five bytes are the four of the key ID and at least one of signature. One malformed line
        // spoils the whole note, while a well-formed line by an unknown key is kept for the caller
        // to pass over.
        if (!isKeyName(line.substr(0, blank)) || !bytes || bytes->size() < 5) return std::nullopt;
        note.signatures.push_back({.name = std::string(line.substr(0, blank)),
                                   .id = static_cast<std::uint32_t>(readBigEndian(bytes->substr(0, 4))),
                                   .bytes = bytes->substr(4)});
    }
    return note;
}

std::string signatureLine(const NoteSignature& signature) {
    return std::string(dash) + signature.name + " " + base64(bigEndian(signature.id, 4) + signature.bytes) +
           "\n";
}

// The body already ends its last line, so one more line end makes the blank line parseNote splits
// at.
std::string noteText(const Note& note) {
    std::string text = note.body + "\n";
    for (const NoteSignature& signature : note.signatures) text += signatureLine(signature);
    return text;
}

// These three lines are what gets signed, so a change of even one byte here makes earlier
// signatures over the same checkpoint fail.
std::string checkpointBody(const Checkpoint& checkpoint) {
    return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
           base64({reinterpret_cast<const char*>(checkpoint.root.data()), checkpoint.root.size()}) + "\n";
}

std::optional<Checkpoint> parseCheckpoint(std::string_view body) {
    std::string_view lines[3];
    for (std::string_view& line : lines) {
        const std::size_t end = body.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        line = body.substr(0, end);
        body.remove_prefix(end + 1);
    }
    Checkpoint checkpoint{.origin = std::string(lines[0])};
    const std::string_view size = lines[1];
    // "0" is a size, "007" is not.
    if (checkpoint.origin.empty() || size.empty() || (size.size() > 1 && size[0] == '0')) return std::nullopt;
    auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), checkpoint.size);
    std::optional<std::string> root = unbase64(lines[2]);
    // from_chars reads a minus sign and stops at the first character that is no digit, so "-5" and
    // "12x" parse without an error and are refused by the other two tests. A size too large for 64
    // bits does set the error.
    if (error != std::errc() || end != size.data() + size.size() || checkpoint.size < 0 || !root ||
        root->size() != 32)
        return std::nullopt;
    std::copy_n(root->begin(), 32, checkpoint.root.begin());
    return checkpoint;
}

// The signer should hold a KeyType::note key, as verifyNote takes no other.
NoteSignature signNote(const Signer& signer, std::string_view body) {
    return {.name = signer.verifier().name, .id = signer.verifier().id, .bytes = signer.sign(body)};
}

// Lines by other keys are passed over, and a line that fails does not end the search: a later one
// with the same name and ID may still verify.
bool verifyNote(const Verifier& verifier, const Note& note) {
    if (verifier.type != KeyType::note) return false;
    for (const NoteSignature& signature : note.signatures)
        if (signature.name == verifier.name && signature.id == verifier.id &&
            verifier.verify(note.body, signature.bytes))
            return true;
    return false;
}

// The time goes in twice, as eight bytes in front of the signature and as decimal text inside what
// is signed. With the 64 bytes of signature that makes the 72 verifyCosignature expects.
NoteSignature cosign(const Signer& signer, std::string_view body, std::uint64_t timestamp) {
    return {.name = signer.verifier().name,
            .id = signer.verifier().id,
            .bytes = bigEndian(timestamp, 8) + signer.sign(cosignedMessage(body, timestamp))};
}

std::optional<std::uint64_t> verifyCosignature(const Verifier& witness, const Note& note) {
    if (witness.type != KeyType::cosignature) return std::nullopt;
    for (const NoteSignature& signature : note.signatures) {
        if (signature.name != witness.name || signature.id != witness.id || signature.bytes.size() != 72)
            continue;
        const std::uint64_t timestamp = readBigEndian(signature.bytes.substr(0, 8));
        // The time is read from the unsigned front, but the signature holds only if the signed
        // text had the same one. Times beyond INT64_MAX are passed over, so a result fits a signed
        // 64-bit integer. The first line that verifies is returned, not the latest in time.
        if (timestamp <= static_cast<std::uint64_t>(INT64_MAX) &&
            witness.verify(cosignedMessage(note.body, timestamp), signature.bytes.substr(8)))
            return timestamp;
    }
    return std::nullopt;
}

}  // namespace zorvik::record
