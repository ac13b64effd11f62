#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

struct evp_md_ctx_st;

// SHA-256 over data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    void update(std::span<const unsigned char> data);
    // The digest as 64 lowercase hexadecimal digits; nothing if the library failed at any step.
    std::optional<std::string> hexDigest();

  private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context;
    bool failed = false;
};
