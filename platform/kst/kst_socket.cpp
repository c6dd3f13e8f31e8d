/*
 * Runs one TLS connection over the caller's callbacks: openSecureSocket makes the SSL object,
 * handshake attaches the callback BIO and connects, and secureRead and secureWrite then carry
 * data. Before each of these exchanges the three result flags are reset; the BIO sets them while
 * OpenSSL runs, and the failure functions combine them with OpenSSL's own error into a return
 * code. Reading and writing are refused until a handshake has succeeded.
 */
#include "kst_socket.h"

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "kst_verify.h"

namespace kst {

namespace {

bool isAddressLiteral(const std::string& host) {
    // Large enough for an IPv6 address; an IPv4 address fills just the first 4 bytes.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The peer certificate must carry the host name as a DNS name, or the
// address as an IP address, among its subject alternative names.
bool expectPeerName(SSL* ssl, const std::string& host) {
    // An address is not sent as the server name, since that TLS extension carries DNS names only.
    if (isAddressLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    // The common name is not consulted, and a wildcard has to be a whole label: *.example.com can
    // match, w*.example.com cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

void startOperation(SecureSocket* socket) {
    socket->timedOut = socket->peerClosed = socket->ioFailed = false;
    // SSL_get_error looks at this thread's error queue, so an entry left by earlier work would
    // distort its answer.
    ERR_clear_error();
}

// The code for a failed SSL_read or SSL_write.
int ioFailure(SecureSocket* socket, int result) {
    // Has to come before the queue is cleared, because it reads it.
    const int error = SSL_get_error(socket->ssl.get(), result);
    ERR_clear_error();
    if (socket->timedOut) return KST_ERR_IO_TIMEOUT;
    if (error == SSL_ERROR_SYSCALL) return socket->ioFailed ? KST_ERR_IO : KST_ERR_TLS_PROTOCOL;
    return KST_ERR_TLS_PROTOCOL;
}

// The order of the tests sets the priority: a time-out first, then a certificate problem, then a
// lost connection, and the general handshake code for the rest.
int handshakeFailure(SecureSocket* socket) {
    ERR_clear_error();
    if (socket->timedOut) return KST_ERR_IO_TIMEOUT;
    const long verifyResult = SSL_get_verify_result(socket->ssl.get());
    if (verifyResult != X509_V_OK) {
        // A code recorded earlier is kept; the OpenSSL result is translated only when there is
        // none.
        if (!socket->lastValidationError) socket->lastValidationError = validationCode(verifyResult);
        return socket->lastValidationError == KST_ERR_HOSTNAME_MISMATCH ? KST_ERR_HOSTNAME_MISMATCH
                                                                        : KST_ERR_CERT_VALIDATION;
    }
    if (socket->ioFailed || socket->peerClosed) return KST_ERR_IO;
    return KST_ERR_HANDSHAKE;
}

void addElement(SecureSocket* socket, int type, std::string text) {
    if (text.empty()) return;
    socket->certTexts.push_back(std::move(text));
    // Only the type is known for good here. The text's address is filled in after the last
    // element, as a growing vector may move its strings.
    socket->certElements.push_back({type, nullptr, 0});
}

}  // namespace

// Needs an initialized environment, as its context is used without a test. The socket shares that
// context and so keeps it alive.
std::unique_ptr<SecureSocket> openSecureSocket(const Environment& env) {
    auto socket = std::make_unique<SecureSocket>();
    socket->context = env.context;
    socket->callbacks = env.callbacks;
    socket->ssl.reset(SSL_new(env.context->ssl.get()));
    if (!socket->ssl || !attachSocket(socket->ssl.get(), socket.get())) return nullptr;
    return socket;
}

int handshake(SecureSocket* socket) {
    if (socket->connected) return KST_OK;
    if (socket->fd < 0) return KST_ERR_NO_FD;
    if (socket->peerHostName.empty()) return KST_ERR_NO_PEER_NAME;
    SSL* ssl = socket->ssl.get();
    if (SSL_get_rbio(ssl) == nullptr) {
        BIO* bio = newCallbackBio(socket);
        if (!bio) return KST_ERR_NO_MEMORY;
        // One BIO serves both directions, and the SSL object takes over its single reference.
        SSL_set_bio(ssl, bio, bio);
        if (!expectPeerName(ssl, socket->peerHostName)) return KST_ERR_BAD_VALUE;
    }
    if (socket->callbacks.socketOptions)
        socket->callbacks.socketOptions(socket->fd, KST_SOCKET_OPTIONS_EVENT, socket->userDataPointer());
    startOperation(socket);
    if (SSL_connect(ssl) != 1) return handshakeFailure(socket);
    socket->connected = true;
    return KST_OK;
}

int secureRead(SecureSocket* socket, char* buffer, int size, int* count) {
    *count = 0;
    if (!socket->connected) return KST_ERR_NOT_CONNECTED;
    // A size of 0 also gives a count of 0, so only for a positive size does that count mean the
    // end of the data.
    if (size <= 0) return KST_OK;
    startOperation(socket);
    const int n = SSL_read(socket->ssl.get(), buffer, size);
    if (n > 0) {
        *count = n;
        return KST_OK;
    }
    const int error = SSL_get_error(socket->ssl.get(), n);
    // Either the peer sent close_notify or the read callback returned 0; both are a normal end.
    if (error == SSL_ERROR_ZERO_RETURN || (socket->peerClosed && !socket->timedOut)) {
        ERR_clear_error();
        return KST_OK;  // the peer closed: a count of 0
    }
    return ioFailure(socket, n);
}

int secureWrite(SecureSocket* socket, const char* data, int size, int* count) {
    *count = 0;
    if (!socket->connected) return KST_ERR_NOT_CONNECTED;
    if (size <= 0) return KST_OK;
    startOperation(socket);
    const int n = SSL_write(socket->ssl.get(), data, size);
    if (n > 0) {
        *count = n;
        return KST_OK;
    }
    // Unlike in secureRead, a closed connection is a failure here, since the data was not
    // accepted.
    return ioFailure(socket, n);
}

// The elements point into the socket and stay valid until the next call or the socket's end.
int peerCertificateInfo(SecureSocket* socket, KstCertElement** elements, int* count) {
    X509* peer = SSL_get0_peer_certificate(socket->ssl.get());
    // After a failed handshake the certificate kept from validation can still be described.
    if (!peer) peer = socket->presentedLeaf.get();
    if (!peer) return KST_ERR_NO_CERT_INFO;
    socket->certTexts.clear();
    socket->certElements.clear();
    socket->certTexts.reserve(5);
    addElement(socket, KST_CERT_SUBJECT_DN, distinguishedName(X509_get_subject_name(peer)));
    addElement(socket, KST_CERT_SERIAL_NUMBER, serialNumber(peer));
    addElement(socket, KST_CERT_ISSUER_DN, distinguishedName(X509_get_issuer_name(peer)));
    addElement(socket, KST_CERT_NOT_BEFORE, timeText(X509_get0_notBefore(peer)));
    addElement(socket, KST_CERT_NOT_AFTER, timeText(X509_get0_notAfter(peer)));
    // Both vectors grew in step, so index i names the same element in each, even where an empty
    // text was left out.
    for (size_t i = 0; i < socket->certElements.size(); ++i) {
        socket->certElements[i].data = socket->certTexts[i].c_str();
        socket->certElements[i].length = static_cast<int32_t>(socket->certTexts[i].size());
    }
    *elements = socket->certElements.data();
    *count = static_cast<int>(socket->certElements.size());
    return KST_OK;
}

}  // namespace kst
