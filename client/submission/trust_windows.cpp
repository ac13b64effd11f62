#include "submission/trust.hpp"

#include <memory>
#include <string>

// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "windows_text.hpp"

namespace {

struct CloseStore {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct FreeCertificate {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct FreeChain {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

// The DER bytes of `certificate` as a Windows certificate context, added to `store`.
bool addToStore(HCERTSTORE store, X509* certificate, const CERT_CONTEXT** added) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return false;
    }
    const bool ok =
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                         CERT_STORE_ADD_ALWAYS, added) != 0;
    OPENSSL_free(der);
    return ok;
}

int opensslErrorFor(DWORD policyError) {
    switch (policyError) {
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return X509_V_ERR_CERT_HAS_EXPIRED;
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_CHAINING):
            return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
            return X509_V_ERR_HOSTNAME_MISMATCH;
        case static_cast<DWORD>(CERT_E_REVOKED):
            return X509_V_ERR_CERT_REVOKED;
        default:
            return X509_V_ERR_CERT_UNTRUSTED;
    }
}

int opensslErrorForChain(DWORD trustErrors) {
    if ((trustErrors & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    }
    if ((trustErrors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        return X509_V_ERR_CERT_HAS_EXPIRED;
    }
    if ((trustErrors & CERT_TRUST_IS_REVOKED) != 0) {
        return X509_V_ERR_CERT_REVOKED;
    }
    if ((trustErrors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) {
        return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    }
    return X509_V_ERR_CERT_UNTRUSTED;
}

// Hands the chain the server sent to the system's verifier, with the SSL policy and the host name,
// so that the system's trusted roots and its rules decide, as for any other program on Windows.
int verifyWithSystem(X509_STORE_CTX* context, void*) {
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* serverName = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    std::unique_ptr<void, CloseStore> sent(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    const CERT_CONTEXT* leafContext = nullptr;
    if (leaf == nullptr || !sent || !addToStore(sent.get(), leaf, &leafContext)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    std::unique_ptr<const CERT_CONTEXT, FreeCertificate> leafHolder(leafContext);
    if (STACK_OF(X509)* intermediates = X509_STORE_CTX_get0_untrusted(context)) {
        for (int i = 0; i < sk_X509_num(intermediates); ++i) {
            addToStore(sent.get(), sk_X509_value(intermediates, i), nullptr);
        }
    }

    CERT_CHAIN_PARA chainParameters{};
    chainParameters.cbSize = sizeof chainParameters;
    const CERT_CHAIN_CONTEXT* chainContext = nullptr;
    if (!CertGetCertificateChain(nullptr, leafContext, nullptr, static_cast<HCERTSTORE>(sent.get()),
                                 &chainParameters, 0, nullptr, &chainContext)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        return 0;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, FreeChain> chain(chainContext);
    // The chain's own trust status first: the SSL policy alone let a chain to an unknown root pass
    // under Wine. Revocation is not asked for, so its "unknown" states are not failures.
    const DWORD chainProblems =
        chainContext->TrustStatus.dwErrorStatus &
        ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (chainProblems != 0) {
        X509_STORE_CTX_set_error(context, opensslErrorForChain(chainProblems));
        return 0;
    }

    std::wstring host = serverName != nullptr ? toUtf16(serverName) : std::wstring();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslParameters{};
    sslParameters.cbSize = sizeof sslParameters;
    sslParameters.dwAuthType = AUTHTYPE_SERVER;
    sslParameters.pwszServerName = host.empty() ? nullptr : host.data();
    CERT_CHAIN_POLICY_PARA policyParameters{};
    policyParameters.cbSize = sizeof policyParameters;
    policyParameters.pvExtraPolicyPara = &sslParameters;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chainContext, &policyParameters, &status)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    if (status.dwError != 0) {
        X509_STORE_CTX_set_error(context, opensslErrorFor(status.dwError));
        return 0;
    }
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
}

}  // namespace

bool trustSystemRoots(ssl_ctx_st* context) {
    // libcurl still checks the host name itself after the handshake.
    SSL_CTX_set_cert_verify_callback(context, verifyWithSystem, nullptr);
    return true;
}
