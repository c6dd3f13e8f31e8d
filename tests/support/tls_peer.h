// A TLS server on 127.0.0.1 (ephemeral port) for the kit's tests, on
// OpenSSL, in a thread of its own: it serves one connection after the
// other, echoing what arrives, and remembers the server name each client
// asked for and the client certificate it showed.  A stalled peer accepts
// connections and never answers.  Every wait is bounded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

struct ssl_st;

namespace ksttest {

struct TlsPeerOptions {
    std::string cert, key;        // PEM files
    std::string clientCa;         // when set, a client certificate issued by it is required
    bool stall = false;           // accept, then never answer
    bool closeAfterEcho = false;  // close after the first echo
    bool abruptClose = false;     // ... without close_notify
};

class TlsPeer {
public:
    explicit TlsPeer(TlsPeerOptions options);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    int port() const { return port_; }
    bool ok() const { return port_ > 0; }
    std::string serverName() const;     // SNI of the last handshake, "" without
    std::string clientSubject() const;  // subject of the last client certificate
    int handshakes() const { return handshakes_; }

private:
    void serve();
    void serveOne(int socket);
    void echo(ssl_st* ssl, int socket);

    TlsPeerOptions options_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::string serverName_, clientSubject_;
    std::thread thread_;
};

}  // namespace ksttest
