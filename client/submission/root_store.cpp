/*
 * Picks the certificate file and folder to load, each independently of the other: a variable with
 * a value is taken as it is, otherwise the first known path that the caller's check accepts. The
 * code itself does not touch the file system, and the path lists are constants, so the spans
 * handed out stay valid throughout the program.
 */
#include "submission/root_store.hpp"

#include <array>

namespace {

constexpr std::array<std::string_view, 7> bundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL: what the line above links to
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE: what the line above links to
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch: what its ca-certificates.crt links to
    "/etc/ssl/cert.pem",                                  // OpenSSL's default name
};

constexpr std::array<std::string_view, 1> folders = {"/etc/ssl/certs"};

bool isSet(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

// The order of the candidates decides; when none exists the result is an empty string, which
// leaves that part of the store unset.
std::string firstExisting(std::span<const std::string_view> candidates,
                          const std::function<bool(std::string_view)>& exists) {
    for (const std::string_view candidate : candidates) {
        if (exists(candidate)) {
            return std::string(candidate);
        }
    }
    return {};
}

}  // namespace

std::span<const std::string_view> knownRootBundles() {
    return bundles;
}

std::span<const std::string_view> knownRootFolders() {
    return folders;
}

RootStore chooseRootStore(const RootVariables& variables, const std::function<bool(std::string_view)>& isFile,
                          const std::function<bool(std::string_view)>& isFolder) {
    RootStore store;
    // A path from the variable is not checked with isFile, so a wrong one is passed on and no
    // known bundle takes its place.
    store.file = isSet(variables.certFile) ? *variables.certFile : firstExisting(bundles, isFile);
    store.directory =
        isSet(variables.certDirectory) ? *variables.certDirectory : firstExisting(folders, isFolder);
    return store;
}
