#include "submission/digest.hpp"

#include <openssl/evp.h>

#include "text.hpp"

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context(EVP_MD_CTX_new()) {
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
