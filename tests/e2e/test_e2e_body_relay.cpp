// Uploads larger than the group's PostBufferSize, which ap13d passes from
// the browser's socket to the application server's through a pipe: every
// byte arrives, whether the browser sends it at once or in pauses, the
// relay stops at the end of the body when the next request follows at once,
// and an application server gone half-way fails the request once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend_peer.h"
#include "e2e_farm.h"
#include "http_client_raw.h"
#include "loopback_peer.h"

using namespace ap13test;
using namespace e2etest;

namespace {

constexpr const char* RELAYED = "Relaying the request content through a pipe";

std::string postHead(const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The application server echoes the body it received: the reply holds it
// whole exactly when no byte was lost, added or moved.
void expectEchoed(const std::optional<HttpReply>& reply, const std::string& body) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find(body), std::string::npos) << "echo of " << body.size() << " bytes differs";
}

TEST(E2eBodyRelay, UploadsReachTheApplicationServerIntact) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    settings.logLevel = "Debug";
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    const std::string large = peerRandomBytes(300000, 21);
    {
        SCOPED_TRACE("at once, larger than one pipe holds");
        RawHttpClient client;
        ASSERT_TRUE(client.connect(farm.web.port));
        expectEchoed(client.request(postHead("/app/upload", large.size()) + large), large);
    }
    {
        SCOPED_TRACE("in pieces with pauses between them");
        const std::string body = peerRandomBytes(200000, 22);
        RawHttpClient client;
        ASSERT_TRUE(client.connect(farm.web.port));
        ASSERT_TRUE(client.send(postHead("/app/upload", body.size())));
        for (size_t at = 0; at < body.size(); at += 30000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(client.send(std::string_view(body).substr(at, 30000)));
        }
        expectEchoed(client.read(), body);
    }
    {
        SCOPED_TRACE("the next request right behind the body");
        RawHttpClient client;
        ASSERT_TRUE(client.connect(farm.web.port));
        ASSERT_TRUE(client.send(postHead("/app/upload", large.size()) + large +
                                "GET /app/after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        expectEchoed(client.read(), large);
        auto after = client.read();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status(), 200);
        EXPECT_NE(after->body.find("GET /app/after"), std::string::npos) << after->body.substr(0, 200);
    }
    const std::string log = farm.pluginLogText();
    EXPECT_EQ(countLines(log, RELAYED), 3u);
    EXPECT_EQ(countLines(log, "ERROR:"), 0u);
}

// Reads one answer of the web server (its head and Content-Length bytes),
// or what came before it closed or stayed quiet.
std::string answerOn(int fd, int quietMs) {
    std::string raw;
    for (;;) {
        const size_t end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = raw.find("Content-Length: ");
            if (at != std::string::npos && at < end &&
                raw.size() >= end + 4 + std::stoul(raw.substr(at + 16, raw.find("\r\n", at) - at - 16)))
                break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, quietMs) <= 0) break;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
}

TEST(E2eBodyRelay, ApplicationServerGoneHalfWayFailsTheRequestOnce) {
    // It takes the head and a little of the body, then resets the connection.
    BackendPeer backend([](BackendConnection& c) {
        if (peerReceiveUntil(c.socket(), "\r\n\r\n").empty()) return;
        peerSend(c.socket(), "HTTP/1.1 100 Continue\r\n\r\n");
        peerReceiveExactly(c.socket(), 10000);
        struct linger reset = {1, 0};
        ::setsockopt(c.socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Closing resets the connection; the peer closes its descriptor
        // itself later, so a socket of no use takes the number meanwhile.
        const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::dup2(spare, c.socket());
        ::close(spare);
    });
    E2eFarm farm;
    farm.simPorts = {backend.port()};
    FarmSettings settings;
    settings.sims = {{"scripted", "c1"}};
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();

    // More than the connection's buffers hold, so the relay meets the reset.
    const std::string body(8u << 20, 'u');
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(farm.web.port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The browser goes on sending while the web server answers; its sends
    // end when the web server closes the connection.
    std::thread browser([fd, upload = postHead("/app/upload", body.size()) + body] {
        size_t at = 0;
        while (at < upload.size()) {
            const ssize_t n = ::send(fd, upload.data() + at, upload.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    });
    const std::string answer = answerOn(fd, 20000);
    ::shutdown(fd, SHUT_RDWR);
    browser.join();
    ::close(fd);

    EXPECT_EQ(answer.rfind("HTTP/1.1 5", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(backend.accepted(), 1) << "a body that was not kept is never sent again";
    EXPECT_EQ(countLines(farm.pluginLogText(), "Write failed and request is not retried"), 1u) << farm.pluginLogText();
}

}  // namespace
