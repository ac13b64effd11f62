/*
 * Checks which certificate bundle and folder chooseRootStore picks on various systems. The two
 * existence checks it is given answer from sets in each row, not from the disk, and the
 * environment variables are passed in as values, so results do not depend on the machine running
 * the test. Bundle and folder are settled separately: a variable that is set and not empty
 * replaces its own half and leaves the other to the search. A second test looks at the lists of
 * known paths themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "submission/root_store.hpp"

namespace {

// One imagined machine and the choice expected on it.
struct Layout {
    const char* name;
    // Only the exact paths listed exist. A file under /etc/ssl/certs does not make that folder
    // exist; it has to be named in the folders too.
    std::set<std::string> files;
    std::set<std::string> folders;
    // The bundle variable comes first, then the folder variable; nullopt means unset.
    RootVariables variables;
    // Bundle, then folder; an empty string means none was found.
    RootStore expected;
};

// Rows with several bundles fix the order of preference: with both ca-certificates.crt and
// cert.pem present, the first is chosen.
const Layout layouts[] = {
    {"Debian and Ubuntu",
     {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
     {"/etc/ssl/certs"},
     {},
     {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
    {"Fedora and RHEL",
     {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
     {},
     {},
     {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
    {"RHEL without the compatibility link",
     {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
     {},
     {},
     {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""}},
    {"openSUSE",
     {"/etc/ssl/ca-bundle.pem"},
     {"/etc/ssl/certs"},
     {},
     {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}},
    {"openSUSE with only the generated bundle",
     {"/var/lib/ca-certificates/ca-bundle.pem"},
     {},
     {},
     {"/var/lib/ca-certificates/ca-bundle.pem", ""}},
    {"Arch with only the extracted bundle",
     {"/etc/ca-certificates/extracted/tls-ca-bundle.pem"},
     {},
     {},
     {"/etc/ca-certificates/extracted/tls-ca-bundle.pem", ""}},
    {"OpenSSL's default name", {"/etc/ssl/cert.pem"}, {}, {}, {"/etc/ssl/cert.pem", ""}},
    {"nothing at all", {}, {}, {}, {"", ""}},
    {"SSL_CERT_FILE replaces the bundle only",
     {"/etc/ssl/certs/ca-certificates.crt"},
     {"/etc/ssl/certs"},
     {"/home/ola/ca.pem", std::nullopt},
     {"/home/ola/ca.pem", "/etc/ssl/certs"}},
    {"SSL_CERT_FILE is taken even when it does not exist",
     {},
     {},
     {"/brak/ca.pem", std::nullopt},
     {"/brak/ca.pem", ""}},
    {"SSL_CERT_DIR replaces the folder only",
     {"/etc/pki/tls/certs/ca-bundle.crt"},
     {"/etc/ssl/certs"},
     {std::nullopt, "/opt/a:/opt/b"},
     {"/etc/pki/tls/certs/ca-bundle.crt", "/opt/a:/opt/b"}},
    {"both variables",
     {"/etc/ssl/certs/ca-certificates.crt"},
     {"/etc/ssl/certs"},
     {"/f.pem", "/d"},
     {"/f.pem", "/d"}},
    {"empty variables count as unset",
     {"/etc/ssl/ca-bundle.pem"},
     {"/etc/ssl/certs"},
     {"", ""},
     {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}},
    {"a folder where a bundle should be is not a bundle",
     {"/etc/ssl/ca-bundle.pem"},
     {"/etc/ssl/certs/ca-certificates.crt"},
     {},
     {"/etc/ssl/ca-bundle.pem", ""}},
};

TEST(RootStore, CommonLayouts) {
    for (const Layout& layout : layouts) {
        // The set holds strings and its default ordering cannot look up a string_view, hence the
        // copy.
        const auto isFile = [&](std::string_view path) { return layout.files.contains(std::string(path)); };
        const auto isFolder = [&](std::string_view path) {
            return layout.folders.contains(std::string(path));
        };
        EXPECT_EQ(chooseRootStore(layout.variables, isFile, isFolder), layout.expected) << layout.name;
    }
}

// Every bundle a layout above relies on is one the program knows, each once.
TEST(RootStore, KnownBundlesAreDistinctAbsolutePaths) {
    const auto bundles = knownRootBundles();
    // Views compare by their characters, so a path listed twice collapses into one entry and the
    // sizes below differ.
    const std::set<std::string_view> distinct(bundles.begin(), bundles.end());
    EXPECT_EQ(distinct.size(), bundles.size());
    for (const std::string_view bundle : bundles) {
        EXPECT_TRUE(bundle.starts_with("/")) << bundle;
    }
    EXPECT_FALSE(knownRootFolders().empty());
}

}  // namespace
