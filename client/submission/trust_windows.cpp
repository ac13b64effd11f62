#include "submission/trust.hpp"

#include <memory>
#include <string>

#include <windows.h>

// Needs the types that windows.h declares.
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
        case static_cast<DWORD>(CERT_E_WRONG_USAGE):
            return X509_V_ERR_INVALID_PURPOSE;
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
    if ((trustErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
        return X509_V_ERR_INVALID_PURPOSE;
    }
    return X509_V_ERR_CERT_UNTRUSTED;
}

// The checks of OpenSSL's security level that its own verifier makes and this callback replaces:
// every key in the chain, and every signature but the root's own, strong enough for the level
// (level 2: RSA of 2048 bits, no SHA-1). Windows' chain engine still takes a 1024-bit RSA key.
// Returns an X509_V_ERR_ code, X509_V_OK when the chain passes.
int securityLevelProblem(SSL* ssl, const CERT_CHAIN_CONTEXT* chain) {
    if (ssl == nullptr || chain->cChain == 0) {
        return X509_V_ERR_UNSPECIFIED;
    }
    auto* allowed = SSL_get_security_callback(ssl);
    void* extra = SSL_get0_security_ex_data(ssl);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
        const CERT_CONTEXT* element = simple->rgpElement[i]->pCertContext;
        const unsigned char* der = element->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            d2i_X509(nullptr, &der, static_cast<long>(element->cbCertEncoded)), X509_free);
        if (!certificate) {
            return X509_V_ERR_UNSPECIFIED;
        }
        const bool leaf = i == 0;
        const int keyBits = EVP_PKEY_get_security_bits(X509_get0_pubkey(certificate.get()));
        if (allowed != nullptr && allowed(ssl, nullptr, leaf ? SSL_SECOP_PEER_EE_KEY : SSL_SECOP_PEER_CA_KEY,
                                          keyBits, 0, certificate.get(), extra) == 0) {
            return leaf ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL;
        }
        if ((X509_get_extension_flags(certificate.get()) & EXFLAG_SS) != 0) {
            continue;
        }
        int digest = 0;
        int signatureBits = -1;
        if (X509_get_signature_info(certificate.get(), &digest, nullptr, &signatureBits, nullptr) == 0) {
            signatureBits = -1;
        }
        if (allowed != nullptr && allowed(ssl, nullptr, SSL_SECOP_PEER_CA_MD, signatureBits, digest,
                                          certificate.get(), extra) == 0) {
            return X509_V_ERR_CA_MD_TOO_WEAK;
        }
    }
    return X509_V_OK;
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

    // A certificate made for clients only must not stand in for the service: without the usage
    // asked for, the SSL policy below accepts one that allows client authentication alone.
    LPSTR serverAuthentication[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainParameters{};
    chainParameters.cbSize = sizeof chainParameters;
    chainParameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainParameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainParameters.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuthentication;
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
    if (const int problem = securityLevelProblem(ssl, chainContext); problem != X509_V_OK) {
        X509_STORE_CTX_set_error(context, problem);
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
