#include "submission/digest.hpp"

// OpenSSL's own SHA-256 functions, below its EVP layer. EVP would first set up the library: its
// providers, their algorithm tables and, unless told otherwise, the configuration file. That is most
// of a run that ends without sending, and doubles its memory. These functions need none of it; they
// are marked deprecated in OpenSSL 3 in favour of EVP, but remain part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "text.hpp"

void Sha256::FreeState::operator()(SHA256state_st* state) const {
    delete state;
}

Sha256::Sha256() : state(new SHA256state_st{}) {
    failed = SHA256_Init(state.get()) != 1;
}

void Sha256::update(std::span<const unsigned char> data) {
    if (!failed && SHA256_Update(state.get(), data.data(), data.size()) != 1) {
        failed = true;
    }
}

std::optional<std::string> Sha256::hexDigest() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (failed || SHA256_Final(digest, state.get()) != 1) {
        failed = true;
        return std::nullopt;
    }
    return common::hexEncode(std::span<const unsigned char>(digest, sizeof digest));
}
