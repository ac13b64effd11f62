#include "submission/trust.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "submission/root_store.hpp"

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

bool isFile(std::string_view path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

bool isFolder(std::string_view path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

bool trustSystemRoots(ssl_ctx_st* context) {
    const RootStore store =
        chooseRootStore({variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")}, isFile, isFolder);
    X509_STORE* roots = SSL_CTX_get_cert_store(context);
    // As with OpenSSL's default paths, a file or folder that cannot be read adds nothing, and the
    // chain then fails verification with the reason why.
    if (!store.file.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(roots, X509_LOOKUP_file());
        if (lookup == nullptr) {
            return false;
        }
        X509_LOOKUP_load_file(lookup, store.file.c_str(), X509_FILETYPE_PEM);
    }
    if (!store.directory.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(roots, X509_LOOKUP_hash_dir());
        if (lookup == nullptr) {
            return false;
        }
        X509_LOOKUP_add_dir(lookup, store.directory.c_str(), X509_FILETYPE_PEM);
    }
    ERR_clear_error();
    return true;
}
