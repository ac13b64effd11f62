// Test tool: trusts a test CA inside a Wine prefix by adding its DER bytes to the registry's Root
// store of the local machine, where the system's chain builder finds it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: import_root <certificate.der>\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "import_root: cannot read %s\n", argv[1]);
        return 1;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) {
        std::fprintf(stderr, "import_root: CertOpenStore failed: %lu\n", GetLastError());
        return 1;
    }
    const bool added =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "import_root: CertAddEncodedCertificateToStore failed: %lu\n", error);
        return 1;
    }
    return 0;
}
