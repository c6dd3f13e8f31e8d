/*
 * Connects two TCP sockets over loopback: the test keeps the client end, and a script runs on the
 * server end in a thread. The free functions are what scripts use to send and receive. They wait
 * through one helper with a time limit, and a timeout, an error and a close all end a receive the
 * same way, so callers judge by how much data came. The limit applies to each wait, not to a whole
 * transfer.
 */
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <random>
#include <stdexcept>

namespace {

// A signal restarts the poll with the full timeout. An error or hang-up also counts as ready, and
// the send or receive that follows then reports it.
bool waitFor(int socket, short events) {
    struct pollfd pfd = {socket, events, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, peerWaitSeconds * 1000);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Receives up to size bytes; 0 when the client closed or stalled.
ssize_t receiveSome(int socket, char* buffer, size_t size) {
    if (!waitFor(socket, POLLIN)) return 0;
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

}  // namespace

LoopbackPeer::LoopbackPeer(Script script, bool clientNonBlocking) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback listener");
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept does not block forever, because the kernel completes the handshake
    // for a listening socket and queues the connection.
    if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("loopback connect");
    if (!waitFor(listener, POLLIN)) throw std::runtime_error("loopback accept");
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server_ < 0) throw std::runtime_error("loopback accept");
    // Set only now, since a non-blocking connect could return before the connection was
    // established.
    if (clientNonBlocking) ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL, 0) | O_NONBLOCK);
    // The server side closes when its script ends, so the client sees the end
    // of the data as a real back end's client would.
    thread_ = std::thread([this, script = std::move(script)] {
        script(server_);
        ::close(server_);
        // Tells the destructor that the descriptor is already closed; it looks at this only after
        // the join.
        server_ = -1;
    });
}

LoopbackPeer::~LoopbackPeer() {
    // Wakes a script that is waiting for the client. Closing has to wait for the join, and after
    // releaseClient this step is skipped, so the script must then end by itself or through the new
    // owner.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    join();
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
}

// Ownership passes to the caller, who must close the socket; the destructor no longer touches it.
int LoopbackPeer::releaseClient() {
    int socket = client_;
    client_ = -1;
    return socket;
}

void LoopbackPeer::join() {
    // The check allows an explicit join before the one in the destructor.
    if (thread_.joinable()) thread_.join();
}

bool peerSend(int socket, std::string_view data, size_t pieceSize, int pauseMicros) {
    size_t sent = 0;
    while (sent < data.size()) {
        size_t piece = data.size() - sent;
        // Ten bytes with a pieceSize of 4 go out as 4, 4 and 2, with a pause after the first two
        // pieces; 0 sends everything as one piece.
        if (pieceSize > 0 && piece > pieceSize) piece = pieceSize;
        size_t done = 0;
        while (done < piece) {
            if (!waitFor(socket, POLLOUT)) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
            // SIGPIPE that would end the process. A partial send is continued by the inner loop.
            ssize_t n = ::send(socket, data.data() + sent + done, piece - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        sent += piece;
        if (pauseMicros > 0 && sent < data.size()) ::usleep(static_cast<useconds_t>(pauseMicros));
    }
    return true;
}

std::string peerReceiveUntil(int socket, std::string_view terminator, size_t max) {
    std::string text;
    char c;
    // Reading byte by byte takes nothing beyond the terminator, so a body that follows the head
    // stays in the socket for the next call.
    while (text.size() < max && receiveSome(socket, &c, 1) == 1) {
        text.push_back(c);
        if (text.size() >= terminator.size() &&
            text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0)
            break;
    }
    return text;
}

std::string peerReceiveExactly(int socket, size_t n) {
    std::string text;
    char buffer[65536];
    while (text.size() < n) {
        // Asks for no more than is still missing, which leaves the bytes of a following request
        // unread.
        size_t want = n - text.size() < sizeof buffer ? n - text.size() : sizeof buffer;
        ssize_t got = receiveSome(socket, buffer, want);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

std::string peerReceiveAll(int socket) {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = receiveSome(socket, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}

// Data that still arrives is read and dropped; the call returns on a close and also after a stall.
void peerWaitForClose(int socket) { peerReceiveAll(socket); }

std::string peerRandomBytes(size_t n, unsigned seed) {
    // The generator is seeded with the argument alone, so a test can produce the same bytes again
    // for comparison.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(byte(generator));
    return text;
}
