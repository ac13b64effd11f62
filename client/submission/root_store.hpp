#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Where a Linux system keeps its trusted roots. A statically linked OpenSSL only knows the one
// folder it was configured with, so the program looks for the common layouts itself.

// The bundle files, in the order they are tried: Debian, Ubuntu and Arch; Fedora and RHEL; openSUSE;
// the files those link to; OpenSSL's own default name last.
std::span<const std::string_view> knownRootBundles();
// The folder of certificates named by hash (Debian, Ubuntu, Arch, openSUSE).
std::span<const std::string_view> knownRootFolders();

// The variables OpenSSL's tools honour; unset or empty is nothing.
struct RootVariables {
    std::optional<std::string> certFile;       // SSL_CERT_FILE
    std::optional<std::string> certDirectory;  // SSL_CERT_DIR: folders separated by ':'
};

// What to load; an empty part loads nothing.
struct RootStore {
    std::string file;
    std::string directory;
    bool operator==(const RootStore&) const = default;
};

// Each variable, when set, replaces only its own part, as it does for OpenSSL's default paths: the
// file is SSL_CERT_FILE or the first bundle that exists, the folder SSL_CERT_DIR or the first known
// folder that exists.
RootStore chooseRootStore(const RootVariables& variables, const std::function<bool(std::string_view)>& isFile,
                          const std::function<bool(std::string_view)>& isFolder);
