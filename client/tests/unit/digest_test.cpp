#include <gtest/gtest.h>

#include <string>

#include "submission/digest.hpp"

namespace {

std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Vector {
    std::string message;
    const char* digest;
};

// Known answers published with the SHA-256 standard.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswers) {
    for (const Vector& v : vectors) {
        Sha256 whole;
        whole.update(bytesOf(v.message));
        EXPECT_EQ(whole.hexDigest(), v.digest) << v.message.size() << " bytes";
    }
}

TEST(Sha256, PiecesGiveTheSameDigestAsTheWhole) {
    for (const Vector& v : vectors) {
        for (const std::size_t piece : {1u, 3u, 64u, 65536u}) {
            Sha256 pieces;
            const auto all = bytesOf(v.message);
            for (std::size_t at = 0; at < all.size(); at += piece) {
                pieces.update(all.subspan(at, std::min(piece, all.size() - at)));
            }
            EXPECT_EQ(pieces.hexDigest(), v.digest) << v.message.size() << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
