// Application servers for end-to-end tests: a listener on 127.0.0.1 (an
// ephemeral port) whose accepted connections are each served by a script in
// a thread of their own, with a record of every request read.  All waits are
// bounded (peerWaitSeconds, loopback_peer.h), so a faulty plug-in cannot hang
// a test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct PeerRequest {
    std::string method;
    std::string target;  // URL with query
    PeerHeaders headers;
    std::string body;
    // Value of the first header of that name (any case), or null.
    const std::string* header(const std::string& name) const;
};

class BackendPeer;

// The server side of one accepted connection.
class BackendConnection {
public:
    BackendConnection(BackendPeer& peer, int socket, int index) : peer_(peer), socket_(socket), index_(index) {}
    int socket() const { return socket_; }
    // 0 for the first connection the peer accepted, 1 for the next...
    int index() const { return index_; }
    // Reads one request with its body (Content-Length or chunked) and
    // records it.  An "Expect: 100-Continue" is answered with
    // "HTTP/1.1 100 Continue" first unless answerContinue is false.  False
    // when the client closed or stalled before a whole head arrived.
    bool read(PeerRequest& request, bool answerContinue = true);
    bool send(std::string_view data);
    // Waits until the plug-in closes its end (bounded).
    void awaitClose();

private:
    BackendPeer& peer_;
    int socket_;
    int index_;
};

class BackendPeer {
public:
    using Script = std::function<void(BackendConnection&)>;
    explicit BackendPeer(Script script);
    ~BackendPeer();
    BackendPeer(const BackendPeer&) = delete;
    BackendPeer& operator=(const BackendPeer&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    std::vector<PeerRequest> requests() const;
    // Connections whose script has finished (the script returned).
    int finished() const { return finished_.load(); }

private:
    friend class BackendConnection;
    void record(const PeerRequest& request);
    void acceptLoop();

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 that refuses connections while the object lives (a
// bound socket that does not listen).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// "HTTP/1.1 <status> <reason>" with Content-Length, the extra headers and
// the body; "Connection: close" unless keepAlive.
std::string peerResponse(int status, std::string_view body, const PeerHeaders& headers = {}, bool keepAlive = true);

// Scripts for the common behaviours.
// Answers every request on the connection with peerResponse(status, body).
BackendPeer::Script answerAll(int status, std::string body, PeerHeaders headers = {});
