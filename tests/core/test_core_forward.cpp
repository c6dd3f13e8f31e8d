// Forwarding end to end: browser requests through the test host and the
// core's entry point to application servers on loopback, with failover,
// retry limits, busy servers, time-outs and the keep-alive pool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backend_config.h"
#include "backend_peer.h"
#include "core_config.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "readable_name.h"
#include "server_fixtures.h"
#include "test_host.h"

namespace {

// The clock stands still at this value until a test moves it; only the distance from it matters,
// as in NOW + 61.
constexpr int64_t NOW = 1700000000;

// Each test loads a configuration whose group is named "g" and then looks into its servers and
// pools. The lookups go through ovConfig every time, so they follow a newly loaded configuration.
class Forward : public ::testing::Test {
protected:
    void load(const std::string& xml) { ASSERT_EQ(config_.init(xml), OV_OK); }
    ServerGroup* group() { return configGetServerGroup(ovConfig, "g"); }
    Server* server(const std::string& name) { return findServer(group(), name); }
    // Looks at the server's first transport only; the iterator is needed by the call and then
    // dropped.
    Transport* transportOf(const std::string& name) {
        ListElement* iter = nullptr;
        return serverGetFirstTransport(server(name), &iter);
    }
    // Idle connections waiting in the pools of the named servers, added up, so a test need not
    // know which server was chosen.
    size_t pooled(std::initializer_list<const char*> names) {
        size_t n = 0;
        for (const char* name : names) n += transportGetStreamCount(transportOf(name));
        return n;
    }
    int markedDown(std::initializer_list<const char*> names) {
        int n = 0;
        for (const char* name : names) n += serverIsMarkedDown(server(name));
        return n;
    }

    // Declared before config_, so the fixed time is in force while a configuration is loaded and
    // until it is gone.
    FixedServerClock clock_{NOW};
    CoreConfig config_;
};

// A script shared by several servers: the first request that reaches any of
// them is read (body included) and the connection dropped without an answer;
// every later one is answered with the name of the server.
class DieOnce {
public:
    // The script keeps a pointer to this object, so a DieOnce must be declared before the peers
    // that use it and thus outlive them. The name is copied, because the reference ends with this
    // call.
    BackendPeer::Script script(const std::string& name) {
        return [this, name](BackendConnection& c) {
            PeerRequest request;
            while (c.read(request)) {
                // The old value is tested, so exactly one request over all servers finds 0.
                // Returning ends the script and drops the connection.
                if (count_++ == 0) return;
                if (!c.send(peerResponse(200, name))) return;
            }
        };
    }

private:
    // Atomic because the scripts of several peers, each on threads of its own, share it.
    std::atomic<int> count_{0};
};

// Reads the request before dropping the connection, so the core connects and sends successfully
// and fails only when it waits for the answer.
BackendPeer::Script readAndDrop() {
    return [](BackendConnection& c) {
        PeerRequest request;
        c.read(request);
    };
}

// An idle keep-alive connection to the port, as the pool holds them.
Stream* idleStreamTo(int port) {
    // The socket connects while still blocking and is made non-blocking afterwards; the other way
    // round connect() could return with the connection still in progress, which would be taken for
    // a failure.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL, 0) | O_NONBLOCK);
    int rc = 0;
    return openStream(socket, 0, 5, nullptr, &rc);
}

// Content-Length is taken from the body itself, so the two cannot disagree, even when the random
// bytes contain zeros.
BrowserRequest post(const std::string& body) {
    BrowserRequest request;
    request.method = "POST";
    request.uri = "/app/form";
    request.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(body.size())}};
    request.body = body;
    return request;
}

TEST_F(Forward, AnswerIsRelayedWithStatesInOrder) {
    BackendPeer peer(answerAll(200, "hello", {{"X-App", "1"}}));
    load(backendConfigXml({{"s1", peer.port()}}));
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
    ASSERT_NE(answer.header("X-App"), nullptr);
    EXPECT_EQ(answer.headerWrites, 1);
    // The whole sequence is compared, so a missing, additional or swapped state change fails the
    // test.
    EXPECT_EQ(answer.states, (std::vector<int>{2, 0, 7, 0}));
    // An ASSERT, since the lines below index the first request.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/");
    ASSERT_NE(peer.requests()[0].header("_OV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_EQ(*peer.requests()[0].header("_OV_HAPRT_WLMVERSION"), "-1");
}

TEST_F(Forward, ThreeRefusingServersAreEachTriedAndMarkedDownOnce) {
    RefusingPort p1, p2, p3;
    // The long RetryInterval keeps a server down once it is marked, so none is tried twice within
    // this request.
    load(backendConfigXml({{"s1", p1.port()}, {"s2", p2.port()}, {"s3", p3.port()}}, "RetryInterval=\"60\""));
    LogCapture log{LOG_DEBUG};
    BrowserAnswer answer;
    EXPECT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_SERVER_ERROR);
    for (const char* name : {"s1", "s2", "s3"}) {
        EXPECT_EQ(log.count(std::string("Marking ") + name + " down"), 1) << name;
        EXPECT_TRUE(serverIsMarkedDown(server(name))) << name;
    }
    // One failure for each server, but a single final message once no server is left. No answer is
    // written to the browser; the caller learns of the failure from the result code.
    EXPECT_EQ(log.count("Failed to execute the transaction to"), 3);
    EXPECT_EQ(log.count("orvaneWriteRequestReadResponse: Failed to find an app server to handle this request"), 1);
    EXPECT_EQ(answer.headerWrites, 0);
    EXPECT_TRUE(answer.poolReleased);
}

TEST_F(Forward, DownServerIsProbedOncePerRetryInterval) {
    BackendPeer good(answerAll(200, "good"));
    BackendPeer bad(readAndDrop());
    load(backendConfigXml({{"good", good.port()}, {"bad", bad.port()}}, "RetryInterval=\"60\""));
    for (int round = 0; round < 2; ++round) {
        // Round 0 runs at NOW and round 1 at NOW + 61, just past the 60 seconds of RetryInterval,
        // so the bad server becomes due for one more try.
        clock_.set(NOW + round * 61);
        for (int i = 0; i < 6; ++i) {
            BrowserAnswer answer;
            ASSERT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_OK);
            EXPECT_EQ(answer.body, "good");
        }
        // The count runs over both rounds: 1 after the first, 2 after the second. The six requests
        // of a round thus cost the bad server one connection, and the request it dropped was still
        // answered by the good one.
        EXPECT_EQ(bad.accepted(), round + 1);
        EXPECT_TRUE(serverIsMarkedDown(server("bad")));
    }
    EXPECT_FALSE(serverIsMarkedDown(server("good")));
}

TEST_F(Forward, StalePooledStreamIsRetriedWithoutMarkingTheServerDown) {
    BackendPeer peer([](BackendConnection& c) {
        PeerRequest request;
        // Connections are told apart by their order: the first turns stale, later ones keep
        // answering.
        if (c.index() == 0) {
            // Serves one request, then drops the connection when the next
            // arrives, as a server whose keep-alive time-out fired does.
            if (c.read(request)) c.send(peerResponse(200, "first"));
            // Waits for the next request before closing. An earlier close could be noticed before
            // anything is sent, and this test is about the failure to read an answer.
            c.read(request);
            return;
        }
        while (c.read(request))
            if (!c.send(peerResponse(200, "fresh"))) return;
    });
    load(backendConfigXml({{"s1", peer.port()}}));
    BrowserAnswer first;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, first), OV_OK);
    EXPECT_EQ(first.body, "first");
    // Makes sure the first connection really went back to the pool; otherwise the second request
    // would not meet a stale one.
    ASSERT_EQ(pooled({"s1"}), 1u);
    // A second idle connection queued behind the stale one.
    Stream* idle = idleStreamTo(peer.port());
    ASSERT_NE(idle, nullptr);
    // Enqueueing puts it behind the stale stream, which is therefore taken first. From here on the
    // pool owns it.
    ASSERT_TRUE(transportStreamEnqueue(transportOf("s1"), idle));

    // Begun only now, so the counts below cover the second request alone.
    LogCapture log{LOG_DEBUG};
    BrowserAnswer second;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, second), OV_OK);
    EXPECT_EQ(second.body, "fresh");
    EXPECT_TRUE(log.contains("Failed to read from an old stream; probably Keep-Alive timeout fired"));
    // The whole pool was dropped, and nothing was charged to the server.
    EXPECT_EQ(log.count("closeKeepAliveStreams: Destroying the stream"), 1);
    EXPECT_EQ(log.count("Marking"), 0);
    EXPECT_EQ(log.count("down ignored"), 0);
    EXPECT_EQ(serverGetFailedAt(server("s1")), 0);
    EXPECT_EQ(pooled({"s1"}), 1u);
    // The stale connection, the idle one added by hand and the new one that carried the retry.
    EXPECT_EQ(peer.accepted(), 3);
}

TEST_F(Forward, IdleStreamOlderThanItsTTLIsReplaced) {
    BackendPeer peer(answerAll(200, "ok"));
    load(backendConfigXml({{"s1", peer.port(), "", "ConnectionTTL=\"5\""}}));
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_OK);
    // Taken out of the pool to be changed and pushed back below. Setting its last use back by 6
    // seconds takes it past the ConnectionTTL of 5 without any waiting.
    Stream* stream = transportStreamDequeue(transportOf("s1"));
    ASSERT_NE(stream, nullptr);
    streamSetLastUsed(stream, streamGetLastUsed(stream) - 6);
    transportStreamPush(transportOf("s1"), stream);
    LogCapture log{LOG_DEBUG};
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_OK);
    EXPECT_TRUE(log.contains("Destroying queued stream; socket too old"));
    // The second connection shows that the old stream was replaced and not used again.
    EXPECT_EQ(peer.accepted(), 2);
}

TEST_F(Forward, UnbufferedPostIsNotResentWhenTheServerDiesAfterTheBody) {
    DieOnce die;
    BackendPeer a(die.script("a")), b(die.script("b"));
    // The 5000 bytes do not fit the small PostBufferSize, so once they are sent the core has no
    // copy left to send to another server.
    load(backendConfigXml({{"a", a.port()}, {"b", b.port()}}, "PostBufferSize=\"1\""));
    const std::string body = peerRandomBytes(5000, 7);
    BrowserAnswer answer;
    EXPECT_EQ(TestHost::handle(post(body), answer), OV_NO_RETRY);
    EXPECT_EQ(answer.bodyRead, body);
    // Either server may be chosen first, so the requests are added up: one in total means no
    // resend.
    EXPECT_EQ(a.requests().size() + b.requests().size(), 1u);
    // The lost connection is not held against the server when the request cannot be retried.
    EXPECT_EQ(markedDown({"a", "b"}), 0);
    EXPECT_EQ(answer.headerWrites, 0);
}

TEST_F(Forward, BufferedPostIsResentToTheNextServerExactlyOnce) {
    DieOnce die;
    BackendPeer a(die.script("a")), b(die.script("b"));
    load(backendConfigXml({{"a", a.port()}, {"b", b.port()}}, "RetryInterval=\"60\""));
    const std::string body = peerRandomBytes(20000, 11);
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(post(body), answer), OV_OK);
    // One request at each server: the first died after reading it, the second answered.
    ASSERT_EQ(a.requests().size(), 1u);
    ASSERT_EQ(b.requests().size(), 1u);
    // The browser's body was read once and reached both servers whole.
    EXPECT_EQ(answer.bodyRead, body);
    EXPECT_EQ(a.requests()[0].body, body);
    EXPECT_EQ(b.requests()[0].body, body);
    // Which server is chosen first is not fixed. The one that answered names itself in the body,
    // so the other is the one that died and must be marked down.
    const bool aDied = answer.body == "b";
    EXPECT_EQ(answer.body, aDied ? "b" : "a");
    EXPECT_TRUE(serverIsMarkedDown(server(aDied ? "a" : "b")));
}

struct BusyCase {
    const char* name;
    bool markBusyDown;
    int rc;
    int status;  // relayed status, 0: no answer written
    int markedDown;
};
// Lets GoogleTest show a case by its name instead of its raw bytes when a test fails.
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyServers : public Forward, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyServers, EveryServerAnswers503) {
    const BusyCase& c = GetParam();
    std::atomic<int> served{0};
    // Both peers share the counter, so the number in the body tells the order of the answers over
    // the two servers. It is captured by reference and declared first, so that it outlives the
    // peers.
    auto busy = [&served](BackendConnection& conn) {
        PeerRequest request;
        while (conn.read(request))
            if (!conn.send(peerResponse(503, "busy #" + std::to_string(++served)))) return;
    };
    BackendPeer a(busy), b(busy);
    load(backendConfigXml({{"a", a.port()}, {"b", b.port()}}, "RetryInterval=\"60\"",
                          c.markBusyDown ? "MarkBusyDown=\"true\"" : ""));
    BrowserAnswer answer;
    EXPECT_EQ(TestHost::handle(BrowserRequest{}, answer), c.rc);
    // Two answers in total, so a 503 makes the core go on to the other server, but not start over.
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(answer.status, c.status);
    if (c.status) {
        // The browser gets the last 503, not the first.
        EXPECT_EQ(answer.body, "busy #2");
    }
    EXPECT_EQ(markedDown({"a", "b"}), c.markedDown);
    // Connections that brought a 503 are not kept for reuse.
    EXPECT_EQ(pooled({"a", "b"}), 0u);
}

// By default the last 503 is relayed as a normal answer and both servers stay up. With
// MarkBusyDown each 503 counts as a failure: both servers end up down, nothing is written and the
// result is a server error.
INSTANTIATE_TEST_SUITE_P(Table, BusyServers,
                         ::testing::Values(BusyCase{"relayed", false, OV_OK, 503, 0},
                                           BusyCase{"markBusyDown", true, OV_SERVER_ERROR, 0, 2}),
                         ReadableName());

TEST_F(Forward, IOTimeoutRetryLimitEndsWithMarkDown) {
    // Takes the request and then keeps the connection open in silence until the core closes it, so
    // that nothing but the time-out can end the wait.
    auto stall = [](BackendConnection& c) {
        PeerRequest request;
        if (c.read(request)) c.awaitClose();
    };
    BackendPeer a(stall), b(stall);
    load(backendConfigXml({{"a", a.port(), "ServerIOTimeout=\"-1\""}, {"b", b.port(), "ServerIOTimeout=\"-1\""}},
                          "RetryInterval=\"60\" ServerIOTimeoutRetry=\"1\""));
    LogCapture log{LOG_ERROR};
    BrowserAnswer answer;
    EXPECT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_TIMEOUT_DOWN_NO_RETRY);
    EXPECT_EQ(log.count("ServerIOTimeout fired"), 2);
    // The retry count is compared with the limit of 1: after the first time-out it is 0, so the
    // other server is tried; after the second it is 1, and the request is given up. That makes two
    // time-outs in all.
    EXPECT_EQ(log.count("retry count 0. serverIOTimeoutRetry 1, retry YES, rc 2"), 1);
    EXPECT_EQ(log.count("retry count 1. serverIOTimeoutRetry 1, retry NO, rc 15"), 1);
    EXPECT_EQ(markedDown({"a", "b"}), 2);
}

TEST_F(Forward, ExtendedHandshakeDecidesWhetherTheRequestIsSent) {
    for (int handshakeStatus : {200, 503}) {
        BackendPeer peer([handshakeStatus](BackendConnection& c) {
            // The handshake is read straight from the socket and not with read(), so it does not
            // show up in peer.requests(), which the 503 case needs to be empty.
            const std::string head = peerReceiveUntil(c.socket(), "\r\n\r\n");
            // Tests whether the text starts with exactly this request; anything else is dropped
            // unanswered, and the 200 case would then fail.
            if (head.rfind("HEAD /_OV/EH HTTP/1.1\r\nHost: _OV_EH\r\n\r\n", 0) != 0) return;
            c.send("HTTP/1.1 " + std::to_string(handshakeStatus) + " Whatever\r\nX-EH: 1\r\n\r\n");
            // After a 200 the real request is expected on this same connection.
            PeerRequest request;
            while (c.read(request))
                if (!c.send(peerResponse(200, "served"))) return;
        });
        load(backendConfigXml({{"s1", peer.port(), "ExtendedHandshake=\"true\""}}));
        BrowserAnswer answer;
        const int rc = TestHost::handle(BrowserRequest{}, answer);
        if (handshakeStatus == 200) {
            EXPECT_EQ(rc, OV_OK);
            EXPECT_EQ(answer.body, "served");
        } else {
            EXPECT_EQ(rc, OV_SERVER_ERROR);
            // The 503 to the handshake rules out the only server before the browser's request is
            // sent to it.
            EXPECT_TRUE(peer.requests().empty());
        }
    }
}

}  // namespace
