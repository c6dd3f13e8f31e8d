/*
 * Runs a TLS echo server on one background thread. The constructor prepares the context and the
 * listener before it starts the thread; the thread then accepts a connection, performs the
 * handshake, records what the client presented and echoes until the exchange ends. The recorded
 * names are shared with the test's thread under mutex_, while the stop flag and the handshake
 * count are atomic. Idle waits last 100 ms at a time, so the thread soon notices the stop flag.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ksttest {

namespace {

constexpr int WAIT_MS = 10000;

SSL_CTX* makeContext(const TlsPeerOptions& options) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(context, options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // SSL_VERIFY_PEER alone would still admit a client that shows no certificate; the second flag
    // makes that fail the handshake.
    if (!options.clientCa.empty()) {
        SSL_CTX_load_verify_locations(context, options.clientCa.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return context;
}

int listenLoopback(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

std::string subjectOf(X509* cert) {
    if (!cert) return "";
    // With a null buffer OpenSSL allocates the text itself, so it has to be released with
    // OPENSSL_free. The form is like "/CN=name".
    char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string subject = text ? text : "";
    OPENSSL_free(text);
    return subject;
}

}  // namespace

void TlsPeer::echo(SSL* ssl, int s) {
    char buffer[4096];
    while (!stop_) {
        pollfd pfd{s, POLLIN, 0};
        // Bytes already decrypted inside the SSL object do not make the socket readable, so they
        // are checked before polling. If a client sends one record of 10000 bytes, the first read
        // takes 4096 and the other 5904 are pending without poll reporting them.
        if (SSL_pending(ssl) == 0 && poll(&pfd, 1, 100) == 0) continue;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // A result of zero or less covers the client's close, an error and an expired receive
        // timeout alike.
        if (n <= 0 || SSL_write(ssl, buffer, n) != n || options_.closeAfterEcho) return;
    }
}

TlsPeer::TlsPeer(TlsPeerOptions options) : options_(std::move(options)) {
    // When the context or the listener cannot be made, port_ stays 0, ok() is false and no thread
    // is started.
    context_ = makeContext(options_);
    if (!context_) return;
    listener_ = listenLoopback(&port_);
    if (listener_ < 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

TlsPeer::~TlsPeer() {
    // The thread uses the listener and the context, so it is joined before either is released.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsPeer::serverName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
}

std::string TlsPeer::clientSubject() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientSubject_;
}

void TlsPeer::serve() {
    while (!stop_) {
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        const int s = accept(listener_, nullptr, nullptr);
        if (s < 0) continue;
        if (options_.stall) {
            // Holds the connection without a word until the test ends.
            while (!stop_) {
                pollfd idle{listener_, POLLIN, 0};
                poll(&idle, 1, 100);
            }
        } else {
            serveOne(s);
        }
        close(s);
    }
}

void TlsPeer::serveOne(int s) {
    timeval timeout{WAIT_MS / 1000, 0};
    // The socket is blocking, so these 10-second limits are what bound a single read or write
    // inside the handshake and the echo. Without them a silent client could hold the thread, and
    // with it the destructor's join.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            serverName_ = name ? name : "";
            // This call takes a reference of its own, released below. Without a client certificate
            // it gives null, which subjectOf turns into "".
            X509* peer = SSL_get1_peer_certificate(ssl);
            clientSubject_ = subjectOf(peer);
            X509_free(peer);
        }
        echo(ssl, s);
        // SSL_shutdown sends close_notify, which tells the client that the data ended in order;
        // skipping it leaves the client with a bare TCP close.
        if (!options_.abruptClose) SSL_shutdown(ssl);
    }
    // OpenSSL's error queue belongs to the thread, so errors of this connection would otherwise
    // still be there for the next one. Freeing the SSL object leaves the socket open; serve closes
    // it.
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace ksttest
