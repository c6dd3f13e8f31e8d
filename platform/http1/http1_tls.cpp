/*
 * Builds OpenSSL contexts from PEM settings and runs a non-blocking TLS session over a caller's
 * socket. A context is set up completely before it is shared as const, and each session keeps it
 * alive through a shared_ptr. The handshake must reach done before application data flows; a
 * handshake, read or write that can't finish goes through classify, which turns OpenSSL's result
 * into a TlsStep. The caller waits for the readiness that step names and calls again. Setup
 * failures come back as text, empty meaning success.
 */
#include "http1_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace http1 {

namespace {

// What OpenSSL queued about the last failure, in one line.
std::string takeErrors() {
    // Draining the whole queue matters as much as the text: an entry left behind would be blamed
    // on a later call. Two entries come out as "first; second".
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

// Empty means readable. Asking before OpenSSL opens the file lets the message give the system's
// reason, such as a missing file or denied permission.
std::string unreadable(const std::string& path) {
    if (access(path.c_str(), R_OK) == 0) return "";
    return std::strerror(errno);
}

// The caller owns the key and must free it. Null covers both a file that won't open and one
// without a usable key.
EVP_PKEY* readPrivateKey(const std::string& path) {
    BIO* in = BIO_new_file(path.c_str(), "r");
    if (!in) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    return key;
}

struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Goes from unset to unreadable to unparsable, so the message names the first cause. The
// certificate is loaded before the key because the key is checked against it.
std::string loadIdentity(SSL_CTX* ctx, const TlsServerSettings& s) {
    if (s.certificateFile.empty()) return s.certificateName + " is not set";
    if (s.keyFile.empty()) return s.keyName + " is not set";
    if (std::string why = unreadable(s.certificateFile); !why.empty())
        return "cannot read " + s.certificateName + " " + s.certificateFile + ": " + why;
    if (std::string why = unreadable(s.keyFile); !why.empty())
        return "cannot read " + s.keyName + " " + s.keyFile + ": " + why;
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certificateFile.c_str()) != 1)
        return s.certificateName + " " + s.certificateFile + " holds no usable PEM certificate: " + takeErrors();
    EVP_PKEY* key = readPrivateKey(s.keyFile);
    if (!key) return s.keyName + " " + s.keyFile + " holds no usable PEM private key: " + takeErrors();
    // The context takes its own reference to the key, so ours is released whether or not the call
    // succeeded.
    bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(ctx) != 1)
        return s.keyName + " " + s.keyFile + " does not match " + s.certificateName + " " + s.certificateFile;
    return "";
}

std::string loadClientVerification(SSL_CTX* ctx, const TlsServerSettings& s) {
    if (s.verifyClient == VerifyClient::none) return "";
    if (s.caCertificateFile.empty()) return "SSLVerifyClient optional or require needs " + s.caName;
    if (std::string why = unreadable(s.caCertificateFile); !why.empty())
        return "cannot read " + s.caName + " " + s.caCertificateFile + ": " + why;
    if (SSL_CTX_load_verify_locations(ctx, s.caCertificateFile.c_str(), nullptr) != 1)
        return s.caName + " " + s.caCertificateFile + " holds no usable PEM certificate: " + takeErrors();
    // Tells browsers which of their certificates would be accepted.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.caCertificateFile.c_str()))
        SSL_CTX_set_client_CA_list(ctx, names);
    // SSL_VERIFY_PEER alone is "optional": a browser may send no certificate, but one that fails
    // verification still ends the handshake. The extra flag makes sending none a failure too.
    int mode = SSL_VERIFY_PEER;
    if (s.verifyClient == VerifyClient::require) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    return "";
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::makeServer(const TlsServerSettings& settings, std::string& error) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = "cannot create a TLS context: " + takeErrors();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Renegotiation would let a browser make the server work for nothing.
    // Without tickets every session has an id the server chose and the
    // browser knows (SSL_SESSION_ID, which back ends may key on); with them
    // a TLS 1.2 session would have none on the server's side.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    // Partial writes let a write resume after the socket was full.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Sessions resume only under the same context id, and OpenSSL needs one set when client
    // certificates are verified. The length leaves out the closing zero: 5 bytes, not 6.
    static const unsigned char sessionContext[] = "ap13d";
    SSL_CTX_set_session_id_context(ctx.get(), sessionContext, sizeof sessionContext - 1);
    // This also empties an old message in `error` on success. Client verification is tried only
    // when the identity loaded, so the first failure is the one reported.
    error = loadIdentity(ctx.get(), settings);
    if (error.empty()) error = loadClientVerification(ctx.get(), settings);
    ERR_clear_error();
    if (!error.empty()) return nullptr;
    // release hands the SSL_CTX to TlsContext, whose destructor frees it. The constructor is
    // private, so make_shared could not call it.
    return std::shared_ptr<const TlsContext>(new TlsContext(ctx.release(), true));
}

std::shared_ptr<const TlsContext> TlsContext::makeClient(const TlsClientSettings& settings, std::string& error) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = "cannot create a TLS context: " + takeErrors();
        return nullptr;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (settings.tls12Only) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without a CA file the verify mode stays at the client default, under which the handshake
    // goes on whatever certificate the server shows.
    if (!settings.caCertificateFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), settings.caCertificateFile.c_str(), nullptr) != 1) {
            error = "cannot load CA certificates " + settings.caCertificateFile + ": " + takeErrors();
            return nullptr;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (!settings.certificateFile.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.certificateFile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_check_private_key(ctx.get()) != 1)) {
        error = "cannot use client certificate " + settings.certificateFile + ": " + takeErrors();
        return nullptr;
    }
    ERR_clear_error();
    return std::shared_ptr<const TlsContext>(new TlsContext(ctx.release(), false));
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// `out` is written only on a match, so a caller's default survives a false return. "Optional"
// matches, "optional " with a trailing space does not.
bool parseVerifyClient(const std::string& text, VerifyClient& out) {
    static const struct {
        const char* name;
        VerifyClient value;
    } names[] = {
        {"none", VerifyClient::none}, {"optional", VerifyClient::optional}, {"require", VerifyClient::require}};
    for (const auto& n : names)
        if (strcasecmp(text.c_str(), n.name) == 0) {
            out = n.value;
            return true;
        }
    return false;
}

std::string tlsLibraryVersion() { return std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING); }

// On a null context or an OpenSSL failure ssl_ stays null and valid() is false. The descriptor
// remains the caller's: SSL_set_fd does not make SSL_free close it.
TlsSession::TlsSession(std::shared_ptr<const TlsContext> context, int fd) : context_(std::move(context)) {
    if (!context_) return;
    ssl_ = SSL_new(context_->native());
    if (ssl_ && SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ssl_ && context_->isServer())
        SSL_set_accept_state(ssl_);
    else if (ssl_)
        SSL_set_connect_state(ssl_);
    ERR_clear_error();
}

TlsSession::~TlsSession() {
    if (ssl_) SSL_free(ssl_);
}

// The error queue is per thread and fibers share threads: every call
// starts with it empty and leaves it empty.
TlsStep TlsSession::classify(int result) {
    // SSL_get_error looks at the error queue as well as the result, so a stale entry could turn a
    // plain wait into a failure. Below, the step is chosen by peeking before takeErrors empties
    // the queue. errno counts only because the callers zero it first.
    int code = SSL_get_error(ssl_, result);
    TlsStep step;
    switch (code) {
        case SSL_ERROR_WANT_READ:
            step = TlsStep::wantRead;
            break;
        case SSL_ERROR_WANT_WRITE:
            step = TlsStep::wantWrite;
            break;
        case SSL_ERROR_ZERO_RETURN:
            step = TlsStep::closed;
            break;
        case SSL_ERROR_SYSCALL:
            // A browser that closes without close_notify ends the stream as
            // a plain connection's end would.
            step = ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE) ? TlsStep::closed
                                                                                                  : TlsStep::failed;
            lastError_ = ERR_peek_error() ? takeErrors() : std::string(std::strerror(errno));
            break;
        case SSL_ERROR_SSL:
            step = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? TlsStep::closed
                                                                                          : TlsStep::failed;
            lastError_ = takeErrors();
            break;
        default:
            step = TlsStep::failed;
            lastError_ = takeErrors();
            break;
    }
    ERR_clear_error();
    return step;
}

TlsStep TlsSession::handshake() {
    if (!ssl_) return TlsStep::failed;
    if (established_) return TlsStep::done;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        established_ = true;
        return TlsStep::done;
    }
    TlsStep step = classify(rc);
    // An end of stream before the handshake is complete leaves no usable session, so here it
    // counts as a failure and not as a normal close.
    return step == TlsStep::closed ? TlsStep::failed : step;
}

size_t TlsSession::read(char* buf, size_t len, TlsStep& step) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, len, &got) == 1) {
        step = TlsStep::done;
        return got;
    }
    // The _ex calls return 1 or 0 and give the byte count separately, so 0 is the result to
    // classify.
    step = classify(0);
    return 0;
}

// May accept less than `len`: of 40000 bytes, 16384 may go out as one record before the socket
// fills, and the caller goes on from there. After wantRead or wantWrite the same bytes must be
// offered again, though the buffer may have moved.
size_t TlsSession::write(const char* buf, size_t len, TlsStep& step) {
    ERR_clear_error();
    errno = 0;
    size_t put = 0;
    if (SSL_write_ex(ssl_, buf, len, &put) == 1) {
        step = TlsStep::done;
        return put;
    }
    step = classify(0);
    return 0;
}

// Socket readiness does not show these bytes. Reading 4096 of a 16384-byte record leaves 12288
// here while poll may report nothing, so check this before waiting.
bool TlsSession::hasPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

void TlsSession::sendCloseNotify() {
    if (!ssl_ || !established_ || closeNotifySent_) return;
    // Set before the attempt, so a failed or blocked one is not repeated. SSL_shutdown must not
    // run before the handshake is complete, hence the established_ test.
    closeNotifySent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsSession::protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string TlsSession::cipher() const {
    const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
    return name ? name : "";
}

std::string TlsSession::sessionIdHex() const {
    SSL_SESSION* session = ssl_ ? SSL_get_session(ssl_) : nullptr;
    if (!session) return "";
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &len);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // High half first, two digits a byte: 0xA7 gives 10 and 7, so "A7". An id of length 0 gives
    // "".
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[id[i] >> 4];
        hex += digits[id[i] & 15];
    }
    return hex;
}

std::string TlsSession::peerCertificatePem() const {
    if (!ssl_) return "";
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "";
    std::string pem;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (PEM_write_bio_X509(bio, cert) == 1) {
            char* data = nullptr;
            // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
            // The certificate is a reference of ours and is freed on either outcome.
            long len = BIO_get_mem_data(bio, &data);
            if (len > 0) pem.assign(data, static_cast<size_t>(len));
        }
        BIO_free(bio);
    }
    X509_free(cert);
    return pem;
}

}  // namespace http1
