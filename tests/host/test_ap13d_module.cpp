// ap13d with a module: translate / fixups / handler dispatch and decline,
// request bodies read through ap_get_client_block, keep-alive, pipelining,
// response framing for HTTP/1.0 and 1.1, and the transfer log.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ap13_server.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Starts a fresh server for every test, then checks what a client receives and what the module
// leaves in the logs. The module answers with name=value lines, an empty line and the request
// body, so many checks look for such text in the reply. Query arguments such as status, framing,
// read, format and conn tell the module how to behave. The parameterized suites derive from this
// fixture and so find the server running. RawHttpClient is used where the connection itself
// matters, httpGet for single requests; log lines that may come after the answer are polled for.
class Ap13dModule : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
    // server.port without checking the start again.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    Ap13dServer server;
};

TEST_F(Ap13dModule, ModuleHandlesItsUrisAndDeclinesTheRest) {
    auto mine = httpGet(server.port, "/mod/page?a=1");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status(), 200);
    EXPECT_NE(mine->body.find("greeting=hello there\n"), std::string::npos) << mine->body;
    EXPECT_NE(mine->body.find("uri=/mod/page\nargs=a=1\n"), std::string::npos);
    EXPECT_NE(mine->body.find("fixups=1\n"), std::string::npos) << "fixups run before the handler";
    EXPECT_NE(mine->body.find("hostname=127.0.0.1\n"), std::string::npos);

    // This URI is outside /mod, so the module declines it and the host answers with its own
    // document.
    auto declined = httpGet(server.port, "/index.html");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status(), 200);
    EXPECT_EQ(declined->body, "<h1>index</h1>\n");

    auto status = httpGet(server.port, "/mod/x?status=503");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), 503) << "a status returned by the handler becomes the answer";
}

TEST_F(Ap13dModule, RepeatedHeadersOfTheModuleAreKept) {
    auto reply = httpGet(server.port, "/mod/cookies");
    ASSERT_TRUE(reply);
    size_t cookies = 0;
    // A header table that replaced an entry of the same name would leave one cookie here instead
    // of two.
    for (const auto& h : reply->head.headers) cookies += h.name == "Set-Cookie" ? 1 : 0;
    EXPECT_EQ(cookies, 2u);
}

TEST_F(Ap13dModule, HeadersTheHostWritesAreTheHostsInAnyCase) {
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server.port));
    auto reply = c.request("GET /mod/odd?framing=oddcase HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    // Names are folded to lower case so that two spellings of one header fall into the same entry;
    // a duplicate then shows up as a second element of the vector.
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& h : reply->head.headers) {
        std::string folded = h.name;
        // The cast to unsigned char is required because tolower is undefined for negative values
        // other than EOF.
        for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        seen[folded].push_back(h.value);
    }
    // Comparing with a one-element vector checks two things at once: the header appears exactly
    // once, and its value is the size of the body that arrived.
    EXPECT_EQ(seen["content-length"], std::vector<std::string>{std::to_string(reply->body.size())});
    EXPECT_EQ(seen["server"].size(), 1u);
    EXPECT_NE(seen["server"].front(), "module");
    EXPECT_EQ(seen["date"].size(), 1u);
    EXPECT_NE(seen["date"].front(), "yesterday");
    EXPECT_TRUE(seen["keep-alive"].empty());
    EXPECT_EQ(seen["content-type"], std::vector<std::string>{"text/plain"});
    // These two names are as long as content-length and date and differ only in the last
    // character. A comparison by length or by prefix would drop them along with the host's own
    // headers.
    EXPECT_EQ(seen["content-lengtx"], std::vector<std::string>{"7"});
    EXPECT_EQ(seen["dat_"], std::vector<std::string>{"8"});
    auto next = c.request("GET /mod/next HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(next) << "the connection stays open";
    EXPECT_EQ(next->status(), 200);
}

TEST_F(Ap13dModule, ChunkedBodyIsDechunkedForTheModule) {
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server.port));
    // The chunks carry 5, 1 and A (10) bytes: "hello", a space and ten digits, 16 in all. The
    // extension after the first size and the trailer after the last chunk must be consumed without
    // reaching the module.
    auto reply = c.request(
        "POST /mod/upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_NE(reply->body.find("chunked=1\nbody-length=16\n\nhello 0123456789"), std::string::npos) << reply->body;
    // The connection stays usable after the chunked body.
    auto next = c.request("GET /mod/next HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_NE(next->body.find("uri=/mod/next"), std::string::npos);
}

TEST_F(Ap13dModule, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server.port));
    // All five requests go out in one send. The fourth has a body that no handler reads; if "wxyz"
    // stayed in the buffer, it would become the start of the next request line.
    ASSERT_TRUE(
        c.send("GET /mod/one HTTP/1.1\r\nHost: a\r\n\r\n"
               "POST /mod/two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
               "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"
               "POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nwxyz"
               "GET /mod/four?framing=length HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    // The variables are named by position: four is the answer to the POST for /index.html, and
    // five is the one for /mod/four.
    auto one = c.read();
    auto two = c.read();
    auto three = c.read();
    auto four = c.read();
    auto five = c.read();
    ASSERT_TRUE(one && two && three && four && five);
    EXPECT_NE(one->body.find("uri=/mod/one"), std::string::npos);
    EXPECT_NE(two->body.find("body-length=3\n\nabc"), std::string::npos);
    EXPECT_EQ(three->body, "<h1>index</h1>\n");
    EXPECT_EQ(four->status(), 405) << "an unread body is dropped, the next request follows";
    EXPECT_NE(five->body.find("uri=/mod/four"), std::string::npos);
    EXPECT_EQ(five->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

// A body that arrives with its head and is read in large pieces: the bytes
// that came with the head and what has arrived since are handed over
// together, never more than the body, and the pipelined request behind it
// is served next.  Read at once, in pieces smaller than what is there, and
// (wait) with the whole body and the next request already arrived.
TEST_F(Ap13dModule, LargeBodyReadInLargePiecesStopsAtItsEnd) {
    struct Case {
        size_t length;
        const char* query;
    };
    // With 150000 bytes and reads of 65536, two full reads leave 18928, so the last one asks for
    // more than the body still has. A read of 200000 exceeds the whole body from the start. In
    // either case the bytes of the following GET must not be handed over as body.
    for (const Case& k : {Case{150000, "read=65536"}, Case{150000, "read=9000"}, Case{150000, "read=200000"},
                          Case{40000, "read=65536&wait=100"}, Case{40000, "read=200000&wait=100"}}) {
        std::string body(k.length, '\0');
        // Neighbouring bytes differ (a, h, o and so on), and the pattern, which repeats after 26
        // bytes, shifts by one letter every 1000. A lost or repeated stretch therefore shows even
        // when its length is a multiple of 26.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
        RawHttpClient c;
        ASSERT_TRUE(c.connect(server.port));
        ASSERT_TRUE(c.send(std::string("POST /mod/big?") + k.query +
                           " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body + "GET /mod/after HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto big = c.read();
        auto after = c.read();
        ASSERT_TRUE(big && after) << k.query;
        // The whole body is compared, not just its length, so pieces in the wrong order fail too.
        const std::string expected = "body-length=" + std::to_string(body.size()) + "\n\n" + body;
        EXPECT_NE(big->body.find(expected), std::string::npos) << k.query;
        EXPECT_NE(after->body.find("uri=/mod/after"), std::string::npos) << k.query;
    }
}

TEST_F(Ap13dModule, ExpectContinueIsAnsweredBeforeTheBody) {
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server.port));
    // Only the head is sent. The body is held back until the interim answer has been seen, so a
    // server that waited for the body first would run into the 3000 ms limit.
    ASSERT_TRUE(c.send("POST /mod/expect HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(c.waitForText("HTTP/1.1 100 Continue\r\n\r\n", 3000)) << "the interim answer comes first";
    ASSERT_TRUE(c.send("data"));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->body.find("body-length=4\n\ndata"), std::string::npos);
}

// One request, how the end of its answer must be marked, and whether the server closes the
// connection afterwards.
struct FramingCase {
    const char* request;
    HttpReply::Framing framing;
    bool closes;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.request; }

// Joins the fixture with WithParamInterface instead of TestWithParam, which has ::testing::Test as
// a base itself and would bring it in a second time.
class Ap13dFraming : public Ap13dModule, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Ap13dFraming, LengthlessAnswersAreChunkedFor11AndClosedFor10) {
    const FramingCase& fc = GetParam();
    RawHttpClient c;
    ASSERT_TRUE(c.connect(server.port));
    auto reply = c.request(fc.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->framing, fc.framing) << fc.request;
    EXPECT_NE(reply->body.find("greeting=hello there"), std::string::npos);
    // Ten x characters are enough for every case, as the smallest padding asked for is 10.
    EXPECT_NE(reply->body.find("body-length=0\n\nxxxxxxxxxx"), std::string::npos);
    // An expected close gets up to 3000 ms to happen. Where the connection should stay open, the
    // client watches for 300 ms only, because a passing case has to sit out the whole wait.
    EXPECT_EQ(c.closedByPeer(fc.closes ? 3000 : 300), fc.closes) << fc.request;
}

// Without a length, HTTP/1.1 can mark the end by chunks, while HTTP/1.0 has no chunked coding and
// must close. With a length, an HTTP/1.0 connection stays open only if the client asked for
// keep-alive; in HTTP/1.1 that is the default.
INSTANTIATE_TEST_SUITE_P(
    Versions, Ap13dFraming,
    ::testing::Values(
        FramingCase{"GET /mod/f?pad=40000 HTTP/1.1\r\nHost: a\r\n\r\n", HttpReply::Framing::chunked, false},
        FramingCase{"GET /mod/f?pad=40000 HTTP/1.0\r\n\r\n", HttpReply::Framing::close, true},
        FramingCase{"GET /mod/f?pad=10&framing=length HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    HttpReply::Framing::length, false},
        FramingCase{"GET /mod/f?pad=10&framing=length HTTP/1.0\r\n\r\n", HttpReply::Framing::length, true},
        FramingCase{"GET /mod/f?pad=10&framing=length HTTP/1.1\r\nHost: a\r\n\r\n", HttpReply::Framing::length, false}),
    ReadableName());

struct FormatCase {
    const char* name;  // the echo module's case
    std::string expected;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Ap13dFormat : public Ap13dModule, public ::testing::WithParamInterface<FormatCase> {};

// ap_psprintf's text is the C library's, whichever way the host formats it.
TEST_P(Ap13dFormat, PsprintfFormatsAsPrintfDoes) {
    const FormatCase& fc = GetParam();
    // The case's name does double duty: it labels the case and is the query argument that selects
    // the module's format call.
    auto reply = httpGet(server.port, std::string("/mod/f?format=") + fc.name);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 200);
    // Only the first line is compared; whatever the module writes after it does not matter here.
    EXPECT_EQ(reply->body.substr(0, reply->body.find('\n')), "formatted=" + fc.expected);
}

// Gives 3000 characters per unit, so wide(3) is 9000 long. The cast makes the multiplication run
// in size_t.
std::string wide(int n) { return std::string(3000 * static_cast<size_t>(n), 'w'); }

// The extremes are the limits of signed and unsigned 32-bit and 64-bit integers. The long cases
// test output size: blocks is four pieces of 3002 characters, 12008 together, and large is 9002.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ap13dFormat,
    ::testing::Values(FormatCase{"status", "404 Not Here"},
                      FormatCase{"extremes", "-2147483648|-7|4294967295|-9223372036854775808|18446744073709551615"},
                      FormatCase{"null", "[(null)]"}, FormatCase{"percent", "100% of it%"},
                      FormatCase{"flags", "   42|ab  |ff|z|-5"},
                      FormatCase{"blocks", wide(1) + "0;" + wide(1) + "1;" + wide(1) + "2;" + wide(1) + "3;"},
                      FormatCase{"large", wide(3) + "|9"}, FormatCase{"large-flags", "ab" + wide(3)}),
    ReadableName());

struct ConnKeepCase {
    const char* name;
    int bytes;  // what each request adds to the connection's pool
};
void PrintTo(const ConnKeepCase& c, std::ostream* os) { *os << c.name; }

class Ap13dConnectionPool : public Ap13dModule, public ::testing::WithParamInterface<ConnKeepCase> {};

// What a module keeps in the connection's pool lasts from request to
// request on a kept-alive connection, however far it grows the pool, and
// the pool's cleanups run once when the connection closes.
TEST_P(Ap13dConnectionPool, WhatAModuleKeepsWithTheConnectionLastsUntilItCloses) {
    const ConnKeepCase& kc = GetParam();
    {
        // The client lives only in this inner block. Leaving it ends the connection, which must
        // happen before the wait below, since the cleanup runs only then.
        RawHttpClient c;
        ASSERT_TRUE(c.connect(server.port));
        for (int i = 1; i <= 3; ++i) {
            auto reply = c.request("GET /mod/keep?conn=" + std::to_string(kc.bytes) + " HTTP/1.1\r\nHost: a\r\n\r\n");
            ASSERT_TRUE(reply) << "request " << i;
            // The count has to go 1, 2, 3 over the three requests; a pool cleared between them
            // would start again at 1.
            EXPECT_EQ(reply->body.substr(0, reply->body.find('\n')),
                      "conn-requests=" + std::to_string(i) + " intact=1");
            // Idle between requests, as a browser's kept-alive connection is.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    std::string hooks;
    // Waits up to 150 times 20 ms, 3 seconds, for any cleanup line. The shorter needle ends the
    // wait even if the line has wrong contents, and the check below then prints it.
    for (int i = 0; i < 150 && countLines(hooks, "connection cleanup") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hooks = readFile(server.hookLog);
    }
    EXPECT_EQ(countLines(hooks, "connection cleanup requests=3 intact=1"), 1u) << hooks;
}

// Three requests add up to 48, 600, 9000 and 60000 bytes, from a few small pieces to a pool that
// must grow with each request.
INSTANTIATE_TEST_SUITE_P(Sizes, Ap13dConnectionPool,
                         ::testing::Values(ConnKeepCase{"SmallPieces", 16}, ConnKeepCase{"FillingTheFirstBlock", 200},
                                           ConnKeepCase{"BeyondTheFirstBlock", 3000},
                                           ConnKeepCase{"BeyondAStandardBlock", 20000}),
                         ReadableName());

TEST_F(Ap13dModule, TransferLogHasCommonLogFormat) {
    // The quote is sent as %22 and must be logged that way; decoded, it would end the quoted
    // request field too early.
    auto reply = httpGet(server.port, "/mod/logme?x=%22q");
    ASSERT_TRUE(reply);
    auto missing = httpGet(server.port, "/missing");
    ASSERT_TRUE(missing);
    std::string log;
    // The answer can reach the client before its log line is written, so this polls for the later
    // request's line for up to 2 seconds.
    for (int i = 0; i < 100 && countLines(log, "/missing") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = readFile(server.accessLog);
    }
    // Checks each part of the line, including a three-letter month and a signed four-digit zone
    // offset. The byte count must be digits, so a dash in its place would fail.
    std::regex mine(
        R"(127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "GET /mod/logme\?x=%22q HTTP/1\.1" 200 \d+)");
    std::regex notFound(R"(127\.0\.0\.1 - - \[[^\]]+\] "GET /missing HTTP/1\.1" 404 \d+)");
    EXPECT_TRUE(std::regex_search(log, mine)) << log;
    EXPECT_TRUE(std::regex_search(log, notFound)) << log;
    EXPECT_GE(countLines(readFile(server.hookLog), "logger status=200"), 1u) << "the module's logger ran";
}

}  // namespace
