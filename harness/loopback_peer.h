// In-test back-end peers over real TCP sockets on 127.0.0.1 (ephemeral
// ports).  A LoopbackPeer connects a client socket to a server socket and
// runs a script on the server side in its own thread; every server-side
// helper waits at most a few seconds, so a faulty client cannot hang a test.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

class LoopbackPeer {
public:
    using Script = std::function<void(int serverSocket)>;

    // Connects, then starts script(serverSocket); the server socket is closed
    // when the script returns.  The client socket is
    // non-blocking when asked (as the stream layer wants for time-outs).
    explicit LoopbackPeer(Script script, bool clientNonBlocking = true);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int client() const { return client_; }
    // Hands the client socket over (to a stream, which closes it).
    int releaseClient();
    // Waits for the script to finish.
    void join();

private:
    int client_ = -1;
    int server_ = -1;
    std::thread thread_;
};

// Server-side helpers.  All waits are bounded (peerWaitSeconds each).
constexpr int peerWaitSeconds = 5;

// Sends data, in pieces of pieceSize bytes (0: at once) with pauseMicros
// between them; false when the client went away.
bool peerSend(int socket, std::string_view data, size_t pieceSize = 0, int pauseMicros = 0);
// Receives until text ends with terminator (read byte by byte, so nothing
// after it is consumed), the client closes, or max bytes arrived.
std::string peerReceiveUntil(int socket, std::string_view terminator, size_t max = 1 << 20);
// Receives exactly n bytes unless the client closes or stalls first.
std::string peerReceiveExactly(int socket, size_t n);
// Receives until the client closes (or stalls).
std::string peerReceiveAll(int socket);
// Waits until the client closes its end, discarding what arrives.
void peerWaitForClose(int socket);

// Random bytes from a seeded generator, so failures can be replayed.
std::string peerRandomBytes(size_t n, unsigned seed);
