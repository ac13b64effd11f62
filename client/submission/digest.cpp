#include "submission/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "text.hpp"

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

namespace {

// Digesting needs nothing from OpenSSL's configuration file, and reading it is a large part of a run
// that ends without sending. OpenSSL would read it on first use; this says not to. A send reads it
// before it connects (send.cpp).
EVP_MD_CTX* newContextWithoutConfiguration() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return EVP_MD_CTX_new();
}

}  // namespace

Sha256::Sha256() : context(newContextWithoutConfiguration()) {
    failed = !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(std::span<const unsigned char> data) {
    if (!failed && EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) {
        failed = true;
    }
}

std::optional<std::string> Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        failed = true;
        return std::nullopt;
    }
    return common::hexEncode(std::span<const unsigned char>(digest, length));
}
