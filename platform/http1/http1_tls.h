// TLS for a SocketConn, on OpenSSL: a server context made from PEM files
// (certificate chain, key, and the CAs that client certificates must come
// from), a client context for test clients and demos, and the session of
// one connection.  Everything is non-blocking:
// a step that needs the socket reports which readiness it waits for.
#pragma once

#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace http1 {

enum class VerifyClient { none, optional, require };

struct TlsServerSettings {
    std::string certificateFile;    // PEM, the server certificate first, then its chain
    std::string keyFile;            // PEM private key matching it
    std::string caCertificateFile;  // PEM CAs for client certificates (optional/require)
    VerifyClient verifyClient = VerifyClient::none;
    // How the files are named in messages: the settings they came from.
    std::string certificateName = "SSLCertificateFile";
    std::string keyName = "SSLCertificateKeyFile";
    std::string caName = "SSLCACertificateFile";
};

struct TlsClientSettings {
    std::string caCertificateFile;  // PEM CAs the server must be issued by; "" trusts any server
    std::string certificateFile;    // PEM client certificate to show, optional
    std::string keyFile;
    bool tls12Only = false;  // TLS 1.2 at most (its session ids are shared by both ends)
};

class TlsContext {
public:
    // The context, or nullptr with `error` saying which file is wrong and why.
    static std::shared_ptr<const TlsContext> makeServer(const TlsServerSettings& settings, std::string& error);
    static std::shared_ptr<const TlsContext> makeClient(const TlsClientSettings& settings, std::string& error);
    bool isServer() const { return server_; }
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ssl_ctx_st* native() const { return ctx_; }

private:
    TlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
    ssl_ctx_st* ctx_;
    bool server_;
};

// "none", "optional" or "require" (any case); false for anything else.
bool parseVerifyClient(const std::string& text, VerifyClient& out);

// The library and its version as SSL modules report it, e.g. "OpenSSL/3.0.19".
std::string tlsLibraryVersion();

enum class TlsStep { done, wantRead, wantWrite, closed, failed };

// One TLS session on a non-blocking socket, on the side its context is for.
class TlsSession {
public:
    TlsSession(std::shared_ptr<const TlsContext> context, int fd);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    bool valid() const { return ssl_ != nullptr; }
    bool established() const { return established_; }
    // Advances the handshake as far as the socket allows.
    TlsStep handshake();
    // Like recv/send: bytes moved (> 0) or 0 with `step` saying why not.
    size_t read(char* buf, size_t len, TlsStep& step);
    size_t write(const char* buf, size_t len, TlsStep& step);
    // Decrypted bytes held inside the session, not yet read.
    bool hasPending() const;
    // Sends close_notify once, without waiting for the browser's.
    void sendCloseNotify();
    // Why the last step failed, for the error log.
    const std::string& lastError() const { return lastError_; }

    std::string protocol() const;            // e.g. "TLSv1.3"
    std::string cipher() const;              // OpenSSL's name, e.g. "TLS_AES_256_GCM_SHA384"
    std::string sessionIdHex() const;        // upper-case hex, "" when the session has none
    std::string peerCertificatePem() const;  // "" when the browser sent none

private:
    TlsStep classify(int result);
    std::shared_ptr<const TlsContext> context_;
    ssl_st* ssl_ = nullptr;
    bool established_ = false;
    bool closeNotifySent_ = false;
    std::string lastError_;
};

}  // namespace http1
