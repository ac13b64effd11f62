// Signed notes (C2SP signed-note) with Ed25519, the checkpoints they carry (C2SP tlog-checkpoint),
// and witnesses' cosignatures (C2SP tlog-cosignature v1). Keys are in the text forms of those
// formats, so that any implementation of them reads ours: a verifier key is
// "<name>+<key ID, 8 hex digits>+<base64(type || public key)>", a signing key the same with
// "PRIVATE+KEY+" in front and the 32-byte seed in place of the public key.
//
// The signing itself is OpenSSL's EVP Ed25519; nothing here computes a signature by hand.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/tree.hpp"

namespace zorvik::record {

// The type byte of a key: what it signs.
enum class KeyType : unsigned char {
    note = 0x01,         // the log's checkpoints
    cosignature = 0x04,  // a witness's timestamped cosignatures
};

using PublicKey = std::array<unsigned char, 32>;

std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

std::uint32_t keyId(std::string_view name, KeyType type, const PublicKey& key);
// A key name: not empty, no blanks, no '+' (it ends at the first one in a key's text).
bool isKeyName(std::string_view name);

struct Verifier {
    std::string name;
    std::uint32_t id = 0;
    KeyType type = KeyType::note;
    PublicKey key{};

    std::string text() const;  // the verifier key line, without a line end
    bool verify(std::string_view message, std::string_view signature) const;
};
std::optional<Verifier> parseVerifier(std::string_view text);

class Signer {
  public:
    static Signer generate(std::string name, KeyType type);  // throws when no randomness is to be had
    static std::optional<Signer> parse(std::string_view text);
    ~Signer();
    Signer(Signer&&) noexcept;
    Signer& operator=(Signer&&) = delete;
    Signer(const Signer&) = delete;

    const Verifier& verifier() const { return verifier_; }
    std::string text() const;                          // the key file's one line
    std::string sign(std::string_view message) const;  // 64 bytes

  private:
    Signer(Verifier verifier, const std::array<unsigned char, 32>& seed);
    Verifier verifier_;
    std::array<unsigned char, 32> seed_{};
    // The seed and the public key, libsodium's form of the secret, made once: deriving the public key
    // again for each signature (a scalar multiplication) cost as much as the signature itself, and the
    // writer signs one per 200. libsodium, not OpenSSL 3.0, makes the signatures: 19 µs against 43 µs
    // on one core (service/bench/receipt.sh), the bulk of what a receipt costs the service. Both give
    // the same bytes, Ed25519 being deterministic; checking stays on OpenSSL.
    std::array<unsigned char, 64> secret_{};
};

struct NoteSignature {
    std::string name;
    std::uint32_t id = 0;
    std::string bytes;  // after the key ID: the signature (and, for a cosignature, its timestamp first)
};

struct Note {
    std::string body;  // the text up to and including its last line end before the blank line
    std::vector<NoteSignature> signatures;
};
std::optional<Note> parseNote(std::string_view text);
std::string signatureLine(const NoteSignature& signature);  // "— <name> <base64>\n"
std::string noteText(const Note& note);

struct Checkpoint {
    std::string origin;
    std::int64_t size = 0;
    Hash root{};
    bool operator==(const Checkpoint&) const = default;
};
std::string checkpointBody(const Checkpoint& checkpoint);
// The first three lines; any extension lines after them are allowed and ignored.
std::optional<Checkpoint> parseCheckpoint(std::string_view body);

// The log's signature over a checkpoint's body.
NoteSignature signNote(const Signer& signer, std::string_view body);
bool verifyNote(const Verifier& verifier, const Note& note);

// A witness's cosignature at `timestamp` (POSIX seconds), and its check; nothing when the note holds
// none by that witness or it does not verify.
NoteSignature cosign(const Signer& signer, std::string_view body, std::uint64_t timestamp);
std::optional<std::uint64_t> verifyCosignature(const Verifier& witness, const Note& note);

}  // namespace zorvik::record
