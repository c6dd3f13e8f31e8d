// Relaying the answer end to end: the body block by block, truncated bodies,
// browsers that go away, HEAD requests, and what becomes of the connection
// afterwards (back in the pool only after a complete keep-alive exchange).
#include <gtest/gtest.h>

#include <string>

#include "backend_config.h"
#include "backend_peer.h"
#include "core_config.h"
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

const std::string BODY = peerRandomBytes(150000, 3);

std::string chunked(const std::string& body, size_t piece) {
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[16];
        std::snprintf(size, sizeof size, "%zX\r\n", part.size());
        text += size + part + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::string withoutLastChunk(const std::string& answer) { return answer.substr(0, answer.size() - 5); }

struct ReplyCase {
    const char* name;
    const char* method;
    std::string response;  // raw bytes the server sends for each request
    bool closeAfter;       // the server closes once the bytes are sent
    long writeBodyFailAfter;
    std::string body;  // what the browser receives
    size_t pooled;     // idle connections afterwards
    int markedDown;
    int minBodyWrites;
    bool brokenOff;  // the host is told the body can never be complete
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Reply : public ::testing::TestWithParam<ReplyCase> {
protected:
    FixedServerClock clock_{1700000000};
    CoreConfig config_;
};

TEST_P(Reply, BodyAndConnectionAfterwards) {
    const ReplyCase& c = GetParam();
    auto script = [&c](BackendConnection& conn) {
        PeerRequest request;
        while (conn.read(request)) {
            if (!conn.send(c.response) || c.closeAfter) return;
        }
    };
    BackendPeer a(script), b(script);
    ASSERT_EQ(config_.init(backendConfigXml({{"a", a.port()}, {"b", b.port()}}, "RetryInterval=\"60\"")), OV_OK);
    BrowserRequest request;
    request.method = c.method;
    request.writeBodyFailAfter = c.writeBodyFailAfter;
    BrowserAnswer answer;
    LogCapture log{LOG_ERROR};
    ASSERT_EQ(TestHost::handle(request, answer), OV_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), c.body.size());
    EXPECT_TRUE(answer.body == c.body);
    EXPECT_GE(answer.bodyWrites, c.minBodyWrites);
    EXPECT_EQ(answer.bodyBrokenOff, c.brokenOff);
    ServerGroup* group = configGetServerGroup(ovConfig, "g");
    size_t pooled = 0;
    int markedDown = 0;
    for (const char* name : {"a", "b"}) {
        ListElement* iter = nullptr;
        Server* server = findServer(group, name);
        pooled += transportGetStreamCount(serverGetFirstTransport(server, &iter));
        markedDown += serverIsMarkedDown(server);
    }
    EXPECT_EQ(pooled, c.pooled);
    EXPECT_EQ(markedDown, c.markedDown);
    if (c.writeBodyFailAfter >= 0) {
        // A browser that went away is no failure of the plug-in.
        EXPECT_EQ(log.count(""), 0);
        EXPECT_EQ(answer.states.back(), 7);
    }
}

const std::string KEEP_ALIVE = "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + BODY;

INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    ::testing::Values(
        ReplyCase{"keepAlive", "GET", KEEP_ALIVE, false, -1, BODY, 1, 0, 3, false},
        ReplyCase{"connectionClose", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
                  true, -1, "hello", 0, 0, 1, false},
        ReplyCase{"chunked", "GET", chunked(BODY, 40000), false, -1, BODY, 1, 0, 4, false},
        ReplyCase{"untilClose", "GET", "HTTP/1.1 200 OK\r\n\r\n" + BODY, true, -1, BODY, 0, 0, 1, false},
        ReplyCase{"brokenOff", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + BODY.substr(0, 70000), true,
                  -1, BODY.substr(0, 70000), 0, 1, 1, true},
        ReplyCase{"brokenChunk", "GET", chunked(BODY, 40000).substr(0, 60000), true, -1, BODY.substr(0, 40000), 0, 1, 1,
                  true},
        // The back end keeps the connection open after a chunk size that
        // cannot be read: the connection is not pooled all the same.
        ReplyCase{"badChunkSize", "GET", withoutLastChunk(chunked(BODY.substr(0, 40000), 40000)) + "zz\r\n", false, -1,
                  BODY.substr(0, 40000), 0, 1, 1, true},
        ReplyCase{"browserGone", "GET", KEEP_ALIVE, false, 100000, BODY.substr(0, 65536), 0, 0, 1, false},
        ReplyCase{"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n", false, -1, "", 1, 0, 0, false}),
    ReadableName());

}  // namespace
