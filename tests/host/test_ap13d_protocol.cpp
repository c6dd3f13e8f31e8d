// ap13d refusing what a careful web server refuses: ambiguous body framing
// (request smuggling), heads beyond the limits, malformed requests, bodies
// above LimitRequestBody, and clients too slow for Timeout.
#include <gtest/gtest.h>

#include <thread>

#include "ap13_server.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Writes hand-made request bytes to a running ap13d over a raw client, so malformed input reaches
// the server exactly as typed, then checks the status and that the connection ends. The refusal
// cases share one server per suite, started with low limits that short requests can cross. The
// timeout tests start a fresh server each, with a Timeout of one second, and stall in the head, in
// the body or between requests.
const char limits[] =
    "LimitRequestLine 1024\nLimitRequestFields 10\nLimitRequestFieldsize 512\n"
    "LimitRequestBody 1000\n";

struct RefusalCase {
    const char* name;
    std::string request;
    int status;
};
// GoogleTest finds this overload through the type's namespace; without it a failing case would be
// printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest treats the TEST_P cases and the TEST_F below as two suites, so the set-up runs once
// for each. Resetting the pointer in the tear-down lets the second start from null.
class Ap13dRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    static void SetUpTestSuite() {
        server = new Ap13dServer;
        ASSERT_TRUE(server->start(Ap13dSettings{5, 1, 4, true, limits}));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static Ap13dServer* server;
};

Ap13dServer* Ap13dRefusal::server = nullptr;

// Returns n complete field lines without the blank line that ends a head, so the caller adds it.
// With n = 12 and the Host field a request has 13 fields, above the limit of 10.
std::string manyHeaders(int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
}

// Each request is followed by a second one that must never be answered.
TEST_P(Ap13dRefusal, IsRefusedAndTheConnectionClosed) {
    const RefusalCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server->port));
    // Both requests leave in one send, so the second is already on its way when the first is
    // refused; a server that misjudged where the first ends could answer it.
    ASSERT_TRUE(client.send(c.request + "GET /mod/smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status(), c.status) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closedByPeer()) << c.name << ": nothing may follow the refusal";
}

// The framing cases can be read in two ways: in LengthAndChunked the length 4 ends the body before
// the last byte of the five-byte final chunk, and in ConflictingLengths 40 would swallow 36 bytes
// of the following request. The size cases just need to pass their limit: a request line of 9 +
// 1100 + 9 = 1118 bytes against 1024, a field of 607 against 512, and a declared length of 2000
// against 1000, refused without any body of its own.
INSTANTIATE_TEST_SUITE_P(
    Requests, Ap13dRefusal,
    ::testing::Values(
        RefusalCase{"LengthAndChunked",
                    "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedAndLength",
                    "POST /mod/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        RefusalCase{"ConflictingLengths",
                    "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd", 400},
        RefusalCase{"ConflictingLengthList", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 4, 5\r\n\r\nabcd",
                    400},
        RefusalCase{"SignedLength", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: +4\r\n\r\nabcd", 400},
        RefusalCase{"UnknownCoding", "POST /mod/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        RefusalCase{"ChunkedIn10", "POST /mod/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        RefusalCase{"SpaceBeforeColon", "GET /mod/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", 400},
        RefusalCase{"FoldedHeader", "GET /mod/x HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  continued\r\n\r\n", 400},
        RefusalCase{"RequestLineTooLong", "GET /mod/" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        RefusalCase{"FieldTooLarge", "GET /mod/x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(600, 'b') + "\r\n\r\n",
                    431},
        RefusalCase{"TooManyFields", "GET /mod/x HTTP/1.1\r\nHost: a\r\n" + manyHeaders(12) + "\r\n", 400},
        RefusalCase{"NoHostIn11", "GET /mod/x HTTP/1.1\r\n\r\n", 400},
        RefusalCase{"TwoHosts", "GET /mod/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"BadHost", "GET /mod/x HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400},
        RefusalCase{"Version2", "GET /mod/x HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        RefusalCase{"Garbage", "HELLO\r\n\r\n", 400},
        RefusalCase{"BodyAboveLimit", "POST /mod/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n", 413},
        RefusalCase{"MalformedChunk",
                    "POST /mod/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                    400}),
    ReadableName());

// Hex 258 is 600, so each chunk fits the limit of 1000 but the two together make 1200. With no
// Content-Length to judge by, the excess shows only while the body is being read.
TEST_F(Ap13dRefusal, ChunkedBodyAboveLimitIsCutOff) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server->port));
    std::string chunk(600, 'c');
    auto reply = client.request("POST /mod/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                                "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 400) << "the module's read fails; no body above the limit reaches it";
    EXPECT_TRUE(client.closedByPeer());
}

class Ap13dTimeout : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start(Ap13dSettings{1, 1, 2, true, "KeepAliveTimeout 1\n"})); }
    Ap13dServer server;
};

TEST_F(Ap13dTimeout, ClientStallingInTheHeadIsCutOff) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send("GET /mod/slow HTTP/1.1\r\nHost: a\r\n"));
    // The head lacks its final blank line, so the server is still waiting for more; five seconds
    // leave ample room for a Timeout of one.
    auto reply = client.read(false, 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 408);
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(Ap13dTimeout, ClientTricklingTheHeadIsCutOff) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    // A byte every 200 ms never lets a single read wait a whole Timeout;
    // the head as a whole must still arrive within it.
    std::string head = "GET /mod/trickle HTTP/1.1\r\nHost: a\r\nX-Long: aaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    // The head has over 60 bytes, which takes more than 12 seconds at this pace. Being cut shows
    // either as a failed send or as a 408 that has arrived.
    bool cut = false;
    for (char ch : head) {
        if (!client.send(std::string(1, ch))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (client.waitForText("HTTP/1.1 408", 1)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut) << "the whole head was accepted from a trickling client";
}

TEST_F(Ap13dTimeout, ClientStallingInTheBodyIsCutOff) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send("POST /mod/body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(client.closedByPeer(5000));
    std::string log;
    // The log line may appear after the client sees the close, so it is polled for up to 100 times
    // 20 ms. The log starts empty, which makes the first pass read the file.
    for (int i = 0; i < 100 && countLines(log, "/mod/body") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = readFile(server.accessLog);
    }
    EXPECT_NE(log.find("\"POST /mod/body HTTP/1.1\" 400"), std::string::npos) << log;
    EXPECT_NE(readFile(server.errorLog).find("echo module read timed out for 127.0.0.1"), std::string::npos);
}

TEST_F(Ap13dTimeout, IdleKeepAliveConnectionIsClosedQuietly) {
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    // HTTP/1.1 without Connection: close keeps the connection open after this answer, so the close
    // awaited next is the server's own decision.
    auto reply = client.request("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(client.closedByPeer(4000)) << "KeepAliveTimeout ends an idle connection";
}

}  // namespace
