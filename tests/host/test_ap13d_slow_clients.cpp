// Slow browsers against ap13d's Timeout: the head of a request must arrive
// whole within Timeout of the connection's start, a body must keep coming at
// a pace (a byte a second is too slow), and browsers that are slow to send
// their heads do not keep the threads from serving everybody else.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "ap13_server.h"
#include "e2e_farm.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True once the server has answered or closed the connection, waiting at
// most `ms`.
bool serverHasEnded(RawHttpClient& client, int ms) {
    return client.closedByPeer(ms) || client.waitForText("HTTP/1.1 ", 0);
}

// Sends `body` a byte a second; true when the server ended the exchange
// before the last byte.
bool trickleIsCutOff(RawHttpClient& client, const std::string& body) {
    for (size_t i = 0; i < body.size(); ++i) {
        if (!client.send(body.substr(i, 1))) return true;
        if (i + 1 < body.size() && serverHasEnded(client, 1000)) return true;
    }
    return false;
}

TEST(Ap13dSlowHead, IsCutOffWhenTimeoutHasPassedSinceTheConnectionOpened) {
    constexpr int timeoutSeconds = 3;
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{timeoutSeconds, 1, 2, true, ""}));
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    // Silent for most of Timeout, then the head in small pieces that end
    // well after Timeout (but well within Timeout of the first byte).
    pause(2500);
    const std::string head = "GET /mod/late HTTP/1.1\r\nHost: a\r\nX-Pad: abcdefgh\r\n\r\n";
    size_t sent = 0;
    while (sent < head.size() && client.send(head.substr(sent, 8))) {
        sent = std::min(head.size(), sent + 8);
        if (sent < head.size() && serverHasEnded(client, 250)) break;
    }
    EXPECT_LT(sent, head.size()) << "the head was accepted after Timeout had passed";
    auto reply = client.read(false, 3000);
    if (reply) {
        EXPECT_EQ(reply->status(), 408);
    }
}

TEST(Ap13dSlowHead, ManyOpenSlowHeadsDoNotKeepOthersFromBeingServed) {
    constexpr int threads = 2;
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{20, 1, threads, true, ""}));
    std::vector<std::unique_ptr<RawHttpClient>> slow;
    for (int i = 0; i < threads * 4; ++i) {
        auto client = std::make_unique<RawHttpClient>();
        ASSERT_TRUE(client->connect(server.port));
        ASSERT_TRUE(client->send("GET /mod/slow" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nX-Slow: "));
        slow.push_back(std::move(client));
    }
    for (int i = 0; i < 3; ++i) {
        auto reply = httpGet(server.port, "/mod/normal");
        ASSERT_TRUE(reply) << "a normal request waited for the slow ones";
        EXPECT_EQ(reply->status(), 200);
        for (auto& client : slow) ASSERT_TRUE(client->send("x"));
    }
    for (auto& client : slow) {
        EXPECT_FALSE(client->waitForText("HTTP/1.1 ", 0)) << "a slow head is still being read";
        EXPECT_FALSE(client->closedByPeer(1));
    }
    // Each of them is still served once its head is complete.
    for (auto& client : slow) {
        auto reply = client->request("\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
}

TEST(Ap13dSlowBody, TricklingBodyIsCutOff) {
    Ap13dServer server;
    ASSERT_TRUE(server.start(Ap13dSettings{2, 1, 2, true, ""}));
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    const std::string body(20, 'b');
    ASSERT_TRUE(client.send("POST /mod/trickle HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n"));
    EXPECT_TRUE(trickleIsCutOff(client, body)) << "a body at a byte a second was read to its end";
    ASSERT_TRUE(waitForFileLines(server.accessLog, "/mod/trickle", 1));
    EXPECT_NE(readFile(server.errorLog).find("echo module read timed out for 127.0.0.1"), std::string::npos)
        << readFile(server.errorLog);
    auto next = httpGet(server.port, "/mod/next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status(), 200);
}

// Through the plug-in: the back end connection that carries the trickling
// body is given up with it (the back end never sees a whole request), so the
// only connection the back end allows serves the next request.
TEST(Ap13dSlowBody, TricklingBodyReleasesTheBackEndConnection) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1", 1, "MaxConnections=\"1\""}};
    settings.host.timeout = 2;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm.web.port));
    const std::string body(20, 'b');
    ASSERT_TRUE(client.send("POST /app/trickle?sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_TRUE(trickleIsCutOff(client, body)) << "a body at a byte a second was read to its end";
    auto next = httpGet(farm.web.port, "/app/next?sim_cookie=0");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status(), 200) << next->body;
    EXPECT_EQ(countLines(readFile(farm.simLog("alpha")), "/app/trickle"), 0u) << readFile(farm.simLog("alpha"));
}

}  // namespace
