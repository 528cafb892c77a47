#include "tls.h"

#include <algorithm>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "openssl_handles.h"

namespace tds {

using namespace openssl;

EncryptionChoice negotiate_encryption(EncryptionMode mode, std::optional<std::uint8_t> client,
                                      bool tls_available) {
    EncryptionChoice c;
    // A client that sent no encryption option, or an unknown value, cannot do TLS.
    const bool client_can =
        client && (*client == encrypt::Off || *client == encrypt::On || *client == encrypt::Required);
    if (!tls_available) return c;  // ENCRYPT_NOT_SUP
    if (!client_can) {
        if (mode == EncryptionMode::Required) {
            c.answer = encrypt::Required;
            c.refuse = true;
        }
        return c;
    }
    c.handshake = true;
    switch (mode) {
        case EncryptionMode::Off:
            c.answer = *client == encrypt::Off ? encrypt::Off : encrypt::On;
            c.login_only = *client == encrypt::Off;
            break;
        case EncryptionMode::On: c.answer = encrypt::On; break;
        case EncryptionMode::Required: c.answer = encrypt::Required; break;
    }
    return c;
}

struct TlsContext::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::create(const PemCredentials& credentials, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl->ctx) {
        error = openssl_error("cannot set up TLS");
        return nullptr;
    }
    // TLS 1.2, as SQL Server speaks it inside TDS 7.x. No session tickets: in TLS 1.3 and with
    // tickets the server would send records after the handshake that the client reads as data.
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(impl->ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    auto cb = memory_bio(credentials.certificate);
    auto kb = memory_bio(credentials.private_key);
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(impl->ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl->ctx, key.get()) != 1 || SSL_CTX_check_private_key(impl->ctx) != 1) {
        error = openssl_error("cannot use the certificate and its private key");
        return nullptr;
    }
    // Further certificates in the file are the chain up to the authority.
    while (X509* more = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(impl->ctx, more) != 1) {
            X509_free(more);
            error = openssl_error("cannot use the certificate chain");
            return nullptr;
        }
    }
    ERR_clear_error();  // the end of the file
    return std::unique_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

struct TlsChannel::Impl {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // records from the client (owned by ssl)
    BIO* out = nullptr;  // records to the client (owned by ssl)
    ~Impl() { SSL_free(ssl); }
};

TlsChannel::TlsChannel(const TlsContext& context) : impl_(std::make_unique<Impl>()) {
    impl_->ssl = SSL_new(context.impl_->ctx);
    impl_->in = BIO_new(BIO_s_mem());
    impl_->out = BIO_new(BIO_s_mem());
    if (!impl_->ssl || !impl_->in || !impl_->out) {
        BIO_free(impl_->in);
        BIO_free(impl_->out);
        impl_->in = impl_->out = nullptr;
        return;
    }
    SSL_set_bio(impl_->ssl, impl_->in, impl_->out);
    SSL_set_accept_state(impl_->ssl);
}

TlsChannel::~TlsChannel() = default;

bool TlsChannel::established() const { return impl_->ssl && SSL_is_init_finished(impl_->ssl); }

bool TlsChannel::drain(std::string& out) {
    char buf[16384];
    while (BIO_ctrl_pending(impl_->out) > 0) {
        int n = BIO_read(impl_->out, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool TlsChannel::handshake(std::string_view from_client, std::string& to_client) {
    if (!impl_->in) return false;
    if (!from_client.empty() &&
        BIO_write(impl_->in, from_client.data(), static_cast<int>(from_client.size())) !=
            static_cast<int>(from_client.size()))
        return false;
    int r = SSL_do_handshake(impl_->ssl);
    bool ok = r == 1 || SSL_get_error(impl_->ssl, r) == SSL_ERROR_WANT_READ;
    if (!ok) error_ = openssl_error("TLS handshake failed");
    // An alert that ends a failed handshake still goes to the client.
    return drain(to_client) && ok;
}

bool TlsChannel::decrypt(std::string_view records, std::string& plain) {
    if (!established()) return false;
    if (!records.empty() && BIO_write(impl_->in, records.data(), static_cast<int>(records.size())) !=
                                static_cast<int>(records.size()))
        return false;
    char buf[16384];
    for (;;) {
        int n = SSL_read(impl_->ssl, buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (SSL_get_error(impl_->ssl, n) == SSL_ERROR_WANT_READ) return true;
        error_ = openssl_error("TLS stream ended");
        return false;
    }
}

bool TlsChannel::encrypt(std::string_view plain, std::string& records) {
    if (!established()) return false;
    while (!plain.empty()) {
        int n = SSL_write(impl_->ssl, plain.data(),
                          static_cast<int>(std::min<std::size_t>(plain.size(), 1u << 20)));
        if (n <= 0) {
            error_ = openssl_error("TLS write failed");
            return false;
        }
        plain.remove_prefix(static_cast<std::size_t>(n));
    }
    return drain(records);
}

}  // namespace tds
