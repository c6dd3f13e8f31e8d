// appserver-sim: the echo of what it received, session cookies with its
// clone id, the plug-in's private requests, and the per-request switches.
#include <gtest/gtest.h>

#include <regex>

#include "ap13_process.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Runs the appserver-sim program as a child process for each test and sends it hand-written HTTP
// requests. SetUp starts the process and learns its port from its output, so nothing can be asked
// before that has succeeded. ask opens a new connection per request; tests that need several
// requests on one connection, or an answer that breaks off, hold a RawHttpClient of their own. The
// parameterized fixture reuses the same start-up and checks one switch per row against status,
// framing and, where given, one header.
class AppserverSim : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The name,
        // the clone id c1, the table and version 7 set here are the values the tests below expect
        // back.
        ASSERT_TRUE(sim.start({binaryPath("appserver-sim"), "--name", "alpha", "--clone", "c1", "--listen",
                               "127.0.0.1:0", "--partition-table", "p1:c1;p2:c2;", "--table-version", "7"}));
        // Waiting for the line gives the port and also keeps the first connect from coming before
        // the listener is up.
        auto line = sim.waitForLine("listening on", 10000);
        ASSERT_TRUE(line);
        // The last colon is the one before the port, and stoi stops at the first character that is
        // not a digit, so text after the number does no harm.
        port = std::stoi(line->substr(line->rfind(':') + 1));
    }
    // An empty result stands for a failed connect as well as for a request without a readable
    // answer.
    std::optional<HttpReply> ask(const std::string& request, bool head = false) {
        RawHttpClient c;
        return c.connect(port) ? c.request(request, head) : std::nullopt;
    }
    TestProcess sim;
    int port = 0;
};

TEST_F(AppserverSim, EchoesRequestLineHeadersAndBody) {
    auto reply =
        ask("POST /app/x?y=1 HTTP/1.1\r\nHost: h\r\n$OVRA: 10.0.0.1\r\n$OVSN: web1\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nab\ncd\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->header("X-Server-Name"), "alpha");
    EXPECT_EQ(reply->header("X-Clone-Id"), "c1");
    const std::string& b = reply->body;
    EXPECT_NE(b.find("server=alpha\nclone=c1\n"), std::string::npos) << b;
    EXPECT_NE(b.find("request=POST /app/x?y=1 HTTP/1.1\n"), std::string::npos) << b;
    // Searching for both headers as one text also checks that they are echoed in the order sent,
    // with nothing between them.
    EXPECT_NE(b.find("header=$OVRA: 10.0.0.1\nheader=$OVSN: web1\n"), std::string::npos) << b;
    // The chunk size 5 counts a, b, the newline, c and d; the echo shows the body with its chunk
    // framing removed.
    EXPECT_NE(b.find("body-length=5\n\nab\ncd"), std::string::npos) << b;
}

TEST_F(AppserverSim, SessionCookiesCarryTheCloneId) {
    auto fresh = ask("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(fresh);
    // regex_match has to cover the whole value, so an extra attribute or a second clone id would
    // fail here.
    EXPECT_TRUE(std::regex_match(fresh->header("Set-Cookie"), std::regex("JSESSIONID=0000[A-Za-z0-9_-]+:c1; Path=/")))
        << fresh->header("Set-Cookie");
    // Two clone ids follow the session id, and c1 is the second: the sim has to look past the
    // first one.
    auto own = ask("GET / HTTP/1.1\r\nHost: h\r\nCookie: a=b; JSESSIONID=0000abc:c9:c1\r\n\r\n");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->header("Set-Cookie"), "") << "a session naming this clone is kept";
    // Here c9 is the sole clone named. The session id 0000abc is kept and c9 gives way to c1.
    auto foreign = ask("GET / HTTP/1.1\r\nHost: h\r\nCookie: JSESSIONID=0000abc:c9\r\n\r\n");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->header("Set-Cookie"), "JSESSIONID=0000abc:c1; Path=/") << "a failed-over session is taken over";
}

TEST_F(AppserverSim, AnswersHandshakeAndPartitionTableOnAKeptConnection) {
    // One client carries all four requests, so each answer must be read exactly to its end or the
    // next would start in the wrong place.
    RawHttpClient c;
    ASSERT_TRUE(c.connect(port));
    auto hs = c.request("HEAD /_OV/EH HTTP/1.1\r\nHost: _OV_EH\r\n\r\n", true);
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->status(), 200);
    auto pt = c.request("GET /_OV/PT HTTP/1.1\r\nHost: _OV_HAPART_WLMUPD:\r\n_OV_HAPRT_WLMVERSION: -1\r\n\r\n");
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->status(), 200);
    EXPECT_EQ(pt->header("$OVPT"), "p1:c1;p2:c2;");
    EXPECT_EQ(pt->header("_OV_HAPRT_WLMVERSION"), "7");
    // An ordinary request from a plug-in holding an older table gets the new one.
    auto stale = c.request("GET /a HTTP/1.1\r\nHost: h\r\n_OV_HAPRT_WLMVERSION: 6\r\n\r\n");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->header("$OVPT"), "p1:c1;p2:c2;");
    // The version equals the sim's own 7, so no table is sent, unlike for version 6 above.
    auto current = c.request("GET /a HTTP/1.1\r\nHost: h\r\n_OV_HAPRT_WLMVERSION: 7\r\n\r\n");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->header("$OVPT"), "");
}

struct SwitchCase {
    const char* name;
    const char* request;
    int status;
    HttpReply::Framing framing;
    const char* header;  // "Name: value" expected, or ""
};
// GoogleTest finds this function through the namespace of SwitchCase, and prints the label instead
// of the raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter; TestWithParam would bring in a second Test base
// beside the one from AppserverSim.
class AppserverSimSwitch : public AppserverSim, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(AppserverSimSwitch, ChangesTheAnswer) {
    const SwitchCase& c = GetParam();
    auto reply = ask(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status(), c.status) << c.name;
    EXPECT_EQ(reply->framing, c.framing) << c.name;
    if (*c.header) {
        std::string h = c.header;
        size_t colon = h.find(':');
        // Skips the colon and one space, so a row must be written as "Name: value". For
        // "Connection: close" the colon is at 10 and the value starts at 12.
        EXPECT_EQ(reply->header(h.substr(0, colon)), h.substr(colon + 2)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, AppserverSimSwitch,
    ::testing::Values(
        SwitchCase{"Status", "GET /a?sim_status=503 HTTP/1.1\r\nHost: h\r\n\r\n", 503, HttpReply::Framing::length, ""},
        SwitchCase{"StatusByHeader", "GET /a HTTP/1.1\r\nHost: h\r\nX-Sim-Status: 500\r\n\r\n", 500,
                   HttpReply::Framing::length, ""},
        SwitchCase{"Chunked", "GET /a?sim_framing=chunked HTTP/1.1\r\nHost: h\r\n\r\n", 200,
                   HttpReply::Framing::chunked, ""},
        SwitchCase{"Close", "GET /a?sim_framing=close HTTP/1.1\r\nHost: h\r\n\r\n", 200, HttpReply::Framing::close,
                   "Connection: close"},
        SwitchCase{"Delay", "GET /a?sim_delay=100 HTTP/1.1\r\nHost: h\r\n\r\n", 200, HttpReply::Framing::length, ""},
        SwitchCase{"ExtraHeader",
                   "GET /a?sim_header=Surrogate-Control%3A%20content%3D%22ESI%2F1.0%22 HTTP/1.1\r\n"
                   "Host: h\r\n\r\n",
                   200, HttpReply::Framing::length, "Surrogate-Control: content=\"ESI/1.0\""},
        SwitchCase{"PartitionTable", "GET /a HTTP/1.1\r\nHost: h\r\nX-Sim-Pt: p9:c1\r\nX-Sim-Ptver: 9\r\n\r\n", 200,
                   HttpReply::Framing::length, "$OVPT: p9:c1"},
        SwitchCase{"NoCookie", "GET /a?sim_cookie=0 HTTP/1.1\r\nHost: h\r\n\r\n", 200, HttpReply::Framing::length, ""}),
    ReadableName());

TEST_F(AppserverSim, ClosesMidBodyWhenAsked) {
    RawHttpClient c;
    ASSERT_TRUE(c.connect(port));
    // Sent without reading an answer, because the two steps below look at the head and the broken
    // body separately.
    ASSERT_TRUE(c.send("GET /a?sim_close=10&sim_size=5000 HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The head must have arrived with its promise of 5000 bytes; otherwise the failed read below
    // could just mean that no answer came.
    EXPECT_TRUE(c.waitForText("Content-Length: 5000", 3000));
    EXPECT_FALSE(c.read()) << "the body ends early: the answer cannot be read whole";
}

}  // namespace
