/*
 * Plays an application server over real loopback sockets. An acceptor thread polls the listener
 * and gives each connection a thread, which runs the script on a BackendConnection; its read
 * parses a request and stores a copy in the peer, from where a test fetches the list. One mutex
 * guards the requests, sockets and threads lists while the acceptor runs. Teardown depends on
 * order: stop accepting, wake the scripts, join them, and only then close the descriptors.
 */
#include "backend_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "loopback_peer.h"

namespace {

// The port stays 0 from the initialisation, so the kernel picks a free one at bind, and
// getsockname reads it back.
int boundSocket(int* port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("backend bind");
    *port = ntohs(address.sin_port);
    return s;
}

// Strips spaces, CR and LF at the end but only spaces at the start, so a leading tab stays. A text
// of nothing but spaces becomes empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// Reads a chunked body; false when it breaks off.
bool readChunked(int socket, std::string& body) {
    for (;;) {
        // For "5\r\nhello\r\n0\r\n\r\n" the first round reads the size 5 and then 7 bytes,
        // appending "hello"; the second reads 0 and the closing empty line.
        const std::string sizeLine = peerReceiveUntil(socket, "\r\n");
        // The shortest size line is one digit plus CRLF; anything shorter means that the
        // connection closed or stalled.
        if (sizeLine.size() < 3) return false;
        const size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
        // Only an empty line is accepted after the last chunk, so a body with trailer fields
        // yields false.
        if (size == 0) return peerReceiveUntil(socket, "\r\n") == "\r\n";
        const std::string data = peerReceiveExactly(socket, size + 2);
        if (data.size() != size + 2) return false;
        body.append(data, 0, size);
    }
}

}  // namespace

const std::string* PeerRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return &v;
    return nullptr;
}

bool BackendConnection::read(PeerRequest& request, bool answerContinue) {
    request = PeerRequest{};
    const std::string head = peerReceiveUntil(socket_, "\r\n\r\n", 1 << 20);
    // The receive also stops on a close, a stall or the 1 MiB limit, so the ending has to be
    // checked to tell a whole head from a part.
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return false;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t space = requestLine.find(' ');
    const size_t space2 = requestLine.find(' ', space + 1);
    request.method = requestLine.substr(0, space);
    request.target = requestLine.substr(space + 1, space2 - space - 1);
    // The bound leaves out the blank line. With "GET / HTTP/1.1\r\nA: b\r\n\r\n" (24 bytes) the
    // walk starts at 16, handles "A: b", and stops at 22.
    for (size_t at = lineEnd + 2; at < head.size() - 2;) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    const std::string* expect = request.header("Expect");
    if (expect && strcasecmp(expect->c_str(), "100-Continue") == 0 && answerContinue &&
        !send("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    bool complete = true;
    if (const std::string* length = request.header("Content-Length")) {
        const size_t n = std::strtoul(length->c_str(), nullptr, 10);
        // If the client sent an Expect header and answerContinue is false, the body is not waited
        // for: the request counts as complete with an empty body.
        if (n > 0 && (!expect || answerContinue)) {
            request.body = peerReceiveExactly(socket_, n);
            complete = request.body.size() == n;
        }
    } else if (const std::string* coding = request.header("Transfer-Encoding")) {
        if (strcasecmp(coding->c_str(), "chunked") == 0 && (!expect || answerContinue))
            complete = readChunked(socket_, request.body);
    }
    // A request whose body broke off is recorded too, with what arrived of it; only the false
    // result tells the script.
    peer_.record(request);
    return complete;
}

bool BackendConnection::send(std::string_view data) { return peerSend(socket_, data); }

void BackendConnection::awaitClose() { peerWaitForClose(socket_); }

BackendPeer::BackendPeer(Script script) : script_(std::move(script)) {
    listener_ = boundSocket(&port_);
    // The socket must be listening before the acceptor thread starts to poll it.
    if (::listen(listener_, 16) != 0) throw std::runtime_error("backend listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
}

BackendPeer::~BackendPeer() {
    stopping_ = true;
    // Once the acceptor has ended, no socket or thread can be added, so the loops below see the
    // final lists.
    acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Shutdown wakes scripts that wait on their socket. The descriptors are closed only after
        // the joins, so that no number is reused while a script still holds it.
        for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int s : sockets_) ::close(s);
    ::close(listener_);
}

void BackendPeer::acceptLoop() {
    while (!stopping_) {
        pollfd pfd = {listener_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stopping_ even when no client connects.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) continue;
        const int index = accepted_++;
        std::lock_guard<std::mutex> guard(mutex_);
        sockets_.push_back(s);
        threads_.emplace_back([this, s, index] {
            BackendConnection connection(*this, s, index);
            script_(connection);
            // The server's end of the connection closes with the script.
            ::shutdown(s, SHUT_RDWR);
            // Counted after the shutdown, so a test that sees the new count knows that the
            // connection has already been ended.
            ++finished_;
        });
    }
}

void BackendPeer::record(const PeerRequest& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
}

std::vector<PeerRequest> BackendPeer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

RefusingPort::RefusingPort() { socket_ = boundSocket(&port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string peerResponse(int status, std::string_view body, const PeerHeaders& headers, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 503 ? " Service Unavailable" : " OK") + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    text += "\r\n";
    text.append(body);
    return text;
}

BackendPeer::Script answerAll(int status, std::string body, PeerHeaders headers) {
    // The closure owns body and headers, as it outlives this call. Connection threads may run it
    // at the same time: they only read these and keep a request each.
    return [status, body = std::move(body), headers = std::move(headers)](BackendConnection& c) {
        PeerRequest request;
        while (c.read(request))
            if (!c.send(peerResponse(status, body, headers))) return;
    };
}
