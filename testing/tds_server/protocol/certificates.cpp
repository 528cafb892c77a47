#include "certificates.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "openssl_handles.h"

namespace tds {

using namespace openssl;

namespace {

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool is_ip_address(const std::string& name) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

}  // namespace

std::optional<PemCredentials> issue_certificate(const std::string& name, const PemCredentials* issuer,
                                                bool authority, std::string& error) {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        error = openssl_error("cannot make a key");
        return std::nullopt;
    }
    X509Ptr issuer_cert;
    KeyPtr issuer_key;
    if (issuer) {
        auto cb = memory_bio(issuer->certificate);
        auto kb = memory_bio(issuer->private_key);
        issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
        issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
        if (!issuer_cert || !issuer_key) {
            error = openssl_error("cannot read the issuing certificate");
            return std::nullopt;
        }
    }
    X509* signer = issuer ? issuer_cert.get() : cert.get();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    bool ok =
        serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_set_version(cert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ok && issuer) ok = add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ok && authority)
        ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (ok && !authority)
        ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyAgreement") &&
             add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert.get(), signer, NID_subject_alt_name,
                           (is_ip_address(name) ? "IP:" : "DNS:") + name);
    if (ok) ok = X509_sign(cert.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0;
    BioPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
    if (ok)
        ok = cert_out && key_out && PEM_write_bio_X509(cert_out.get(), cert.get()) == 1 &&
             PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) {
        error = openssl_error("cannot issue the certificate for " + name);
        return std::nullopt;
    }
    return PemCredentials{bio_text(cert_out.get()), bio_text(key_out.get())};
}

}  // namespace tds
