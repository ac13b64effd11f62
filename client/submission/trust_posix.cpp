#include "submission/trust.hpp"

#include <openssl/ssl.h>

bool trustSystemRoots(ssl_ctx_st* context) {
    // OpenSSL's default paths are the system's store, and honour SSL_CERT_FILE and SSL_CERT_DIR,
    // which libcurl's own bundle setting does not.
    return SSL_CTX_set_default_verify_paths(context) == 1;
}
