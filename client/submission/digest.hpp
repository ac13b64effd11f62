#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

struct SHA256state_st;

// SHA-256 over data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    void update(std::span<const unsigned char> data);
    // The digest as 64 lowercase hexadecimal digits; nothing if the library failed at any step.
    std::optional<std::string> hexDigest();

  private:
    struct FreeState {
        void operator()(SHA256state_st* state) const;
    };
    std::unique_ptr<SHA256state_st, FreeState> state;
    bool failed = false;
};
