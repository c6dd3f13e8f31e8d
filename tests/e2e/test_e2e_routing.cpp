// The plug-in in ap13d in front of appserver-sim back ends: declined requests
// served by the web server, weighted load sharing, session affinity with
// failover, PostSizeLimit, connection limits, restricted "$" headers, and
// what the browser gets of the back end's headers.
#include <gtest/gtest.h>

#include <map>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Each test starts a farm of its own, sends requests over loopback and judges the plug-in by what
// the browser gets, by the request as the back end echoes it in its body, and in places by the
// logs. start() must succeed before get(), which uses the web server's port. Query parameters
// beginning with sim_ steer the back end's answer for that one request. The parameterised suites
// derive from this fixture, and GoogleTest builds a new fixture object for every case, so no
// marked-down server or rotation position passes from one case to the next.
class E2eRouting : public ::testing::Test {
protected:
    bool start(const FarmSettings& settings = {}) { return farm.start(settings); }
    // Extra headers come as one string in which each line carries its own CRLF. Callers assert on
    // the optional before they look into the reply.
    std::optional<HttpReply> get(const std::string& path, const std::string& headers = "") {
        return httpGet(farm.web.port, path, headers);
    }
    E2eFarm farm;
};

struct DeclineCase {
    const char* path;
    int status;
    const char* body;  // expected body, or "" when not compared
    // True when the body must carry a back end's echoed server name, false when it must not.
    bool byBackEnd;
};
// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter; without it a failing case would be shown as raw bytes.
void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.path; }

class E2eDecline : public E2eRouting, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(E2eDecline, OnlyRoutedUrisReachTheBackEnds) {
    ASSERT_TRUE(start()) << farm.startupErrors();
    const DeclineCase& c = GetParam();
    auto reply = get(c.path);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status(), c.status) << c.path;
    // An empty expectation skips the comparison, as for the 404 pages and for the back end's echo;
    // the check on the echoed server name below still runs for those cases.
    if (*c.body) {
        EXPECT_EQ(reply->body, c.body) << c.path;
    }
    // A status alone can't tell who answered. The echoed server name can, since files and error
    // pages of the web server do not contain one.
    EXPECT_EQ(!echoedServer(reply->body).empty(), c.byBackEnd) << c.path << "\n" << reply->body;
}

// /application begins with the same letters as /app/page, yet must not be routed: it has to end as
// the web server's own 404, with no server name in the body.
INSTANTIATE_TEST_SUITE_P(Paths, E2eDecline,
                         ::testing::Values(DeclineCase{"/index.html", 200, "<h1>index</h1>\n", false},
                                           DeclineCase{"/sub/style.css", 200, "body { color: red }\n", false},
                                           DeclineCase{"/missing.html", 404, "", false},
                                           DeclineCase{"/application", 404, "", false},
                                           DeclineCase{"/app/page?x=1", 200, "", true}),
                         ReadableName());

TEST_F(E2eRouting, TwoServersShareTheLoadByTheirWeights) {
    FarmSettings settings;
    settings.sims = {{"alpha", "c1", 3}, {"beta", "c2", 1}};
    ASSERT_TRUE(start(settings)) << farm.startupErrors();
    std::map<std::string, int> served;
    // Weights 3 and 1 make a round of 4, so 40 requests are 10 whole rounds: 10 * 3 = 30 for alpha
    // and 10 * 1 = 10 for beta. The exact counts below need a multiple of 4; 42 requests would end
    // within a round.
    for (int i = 0; i < 40; ++i) {
        auto reply = get("/app/lb?sim_cookie=0");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), 200);
        ++served[echoedServer(reply->body)];
    }
    EXPECT_EQ(served["alpha"], 30);
    EXPECT_EQ(served["beta"], 10);
}

TEST_F(E2eRouting, AffinityCookieBringsRequestsBackAndFailsOverWithOVFO) {
    ASSERT_TRUE(start()) << farm.startupErrors();
    auto first = get("/app/login");
    ASSERT_TRUE(first);
    const std::string owner = echoedServer(first->body);
    std::string cookie = first->header("Set-Cookie");
    ASSERT_NE(cookie.find("JSESSIONID="), std::string::npos) << first->body;
    // Only the name and value go back in a Cookie header, so attributes after the first semicolon
    // are cut: "JSESSIONID=x; Path=/" becomes "JSESSIONID=x". Without a semicolon, find gives npos
    // and substr keeps the whole string.
    cookie = cookie.substr(0, cookie.find(';'));
    // A single repeat could reach the owner by the ordinary rotation; six in a row on one server
    // show that the cookie decides.
    for (int i = 0; i < 6; ++i) {
        auto again = get("/app/cart", "Cookie: " + cookie + "\r\n");
        ASSERT_TRUE(again);
        EXPECT_EQ(echoedServer(again->body), owner) << "request " << i;
        EXPECT_FALSE(echoedHeaderPresent(again->body, "$OVFO"));
    }
    // The session's server goes away: another one takes the request, told so.
    farm.stopSim(owner == "alpha" ? 0 : 1);
    // The cookie is unchanged and still belongs to the stopped server's session, so a 200 from
    // another server can only come from failover. $OVFO, absent in the loop above, must now be
    // there.
    auto failedOver = get("/app/cart", "Cookie: " + cookie + "\r\n");
    ASSERT_TRUE(failedOver);
    EXPECT_EQ(failedOver->status(), 200);
    EXPECT_NE(echoedServer(failedOver->body), owner);
    EXPECT_EQ(echoedHeader(failedOver->body, "$OVFO"), "TRUE") << failedOver->body;
}

struct PostCase {
    const char* name;
    // Each header line ends with its own CRLF; the test adds the blank line that closes the head.
    std::string head;  // framing headers
    std::string body;  // as sent
    int status;
};
void PrintTo(const PostCase& c, std::ostream* os) { *os << c.name; }

class E2ePostLimit : public E2eRouting, public ::testing::WithParamInterface<PostCase> {};

// Sends the data as one chunk, with its size in hex, followed by the zero-length chunk that ends
// the body. 3000 bytes give "bb8", CRLF, the data, CRLF, "0" and two CRLFs. The data must not be
// empty, because a first chunk of size 0 would already end the body.
std::string chunked(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

TEST_P(E2ePostLimit, BodyAboveThePostSizeLimitIsRefusedWith413) {
    FarmSettings settings;
    settings.groupAttributes = "PostSizeLimit=\"1\"";  // KiB
    ASSERT_TRUE(start(settings)) << farm.startupErrors();
    const PostCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm.web.port));
    // The request is written out by hand so that each case controls its framing headers and the
    // exact bytes of the body.
    auto reply = client.request("POST /app/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.head +
                                "\r\n" + c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status(), c.status) << c.name << "\n" << reply->body;
}

// The limit is inclusive: 1 KiB is 1024 bytes, so 1024 pass and 1025 are refused. The chunked case
// announces no length, so its 3000 bytes can be found too many only as the body is read.
INSTANTIATE_TEST_SUITE_P(Bodies, E2ePostLimit,
                         ::testing::Values(PostCase{"AtLimit", "Content-Length: 1024\r\n", std::string(1024, 'a'), 200},
                                           PostCase{"AboveLimit", "Content-Length: 1025\r\n", std::string(1025, 'a'),
                                                    413},
                                           PostCase{"ChunkedAboveLimit", "Transfer-Encoding: chunked\r\n",
                                                    chunked(std::string(3000, 'b')), 413}),
                         ReadableName());

TEST_F(E2eRouting, EveryServerAtItsConnectionLimitGives503) {
    FarmSettings settings;
    settings.sims = {{"alpha", "c1", 1, "MaxConnections=\"1\""}, {"beta", "c2", 1, "MaxConnections=\"1\""}};
    ASSERT_TRUE(start(settings)) << farm.startupErrors();
    // Two slow requests hold both servers; the third finds no server free.
    RawHttpClient slow[2];
    for (auto& c : slow) {
        ASSERT_TRUE(c.connect(farm.web.port));
        // Sent without waiting for the reply, so that both requests are under way at once, each on
        // its own browser connection.
        ASSERT_TRUE(c.send("GET /app/slow?sim_delay=1500&sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    // Both logs must show the request before the third one is sent; otherwise that one could take
    // a server still free and get 200. With a limit of 1 each, the two slow requests cannot share
    // a server.
    ASSERT_TRUE(waitForFileLines(farm.simLog("alpha"), "/app/slow", 1));
    ASSERT_TRUE(waitForFileLines(farm.simLog("beta"), "/app/slow", 1));
    auto busy = get("/app/fast?sim_cookie=0");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status(), 503);
    for (auto& c : slow) {
        // Reading both replies also makes sure that the slow requests are over before the last
        // request looks for a free server.
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200) << "the slow requests are answered";
    }
    auto after = get("/app/fast?sim_cookie=0");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), 200) << "the servers are free again";
}

struct SpecialHeaderCase {
    bool removeSpecialHeaders;
    // Whether the browser's header value is expected to show up in the back end's echo.
    bool forwarded;
};
void PrintTo(const SpecialHeaderCase& c, std::ostream* os) { *os << (c.removeSpecialHeaders ? "removed" : "kept"); }

class E2eSpecialHeaders : public E2eRouting, public ::testing::WithParamInterface<SpecialHeaderCase> {};

TEST_P(E2eSpecialHeaders, BrowserDollarHeadersFollowRemoveSpecialHeaders) {
    const SpecialHeaderCase& c = GetParam();
    FarmSettings settings;
    settings.groupAttributes =
        std::string("RemoveSpecialHeaders=\"") + (c.removeSpecialHeaders ? "true" : "false") + "\"";
    ASSERT_TRUE(start(settings)) << farm.startupErrors();
    // $WSXX is private by its "$" but not one the plug-in sets itself.
    auto reply = get("/app/x", "$WSXX: spoofed.example\r\nX-Plain: kept\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    // The value is searched for in the whole body, not under its header name, so it would be
    // noticed under another name too.
    EXPECT_EQ(reply->body.find("spoofed.example") != std::string::npos, c.forwarded) << reply->body;
    EXPECT_EQ(echoedHeader(reply->body, "X-Plain"), "kept");
    // A removed header is logged once for the one request that carried it, and a kept one leaves
    // no such line.
    EXPECT_EQ(countLines(farm.pluginLogText(),
                         "ERROR: mod_app_server_http: cb_get_headers: Skipping header name '$WSXX'; "
                         "This is a restricted Orvane header"),
              c.removeSpecialHeaders ? 1u : 0u)
        << farm.pluginLogText();
}

// Kept private headers never stand beside the plug-in's own: a browser that
// claims a secure connection or another server name is overruled, and the
// application sees each header once.
TEST_F(E2eRouting, PrivateHeadersThePluginSetsArriveOnceWithThePluginsValue) {
    FarmSettings settings;
    settings.groupAttributes = "RemoveSpecialHeaders=\"false\"";
    ASSERT_TRUE(start(settings)) << farm.startupErrors();
    auto reply = get("/app/x",
                     "$OVIS: true\r\n$OVSC: https\r\n$OVSN: spoofed.example\r\n$OVRA: 203.0.113.9\r\n"
                     "$OVPR: HTTP/9\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    const struct {
        const char* name;
        const char* value;  // nullptr: anything but the browser's claim
    } expected[] = {
        {"$OVIS", "false"}, {"$OVSC", "http"}, {"$OVSN", nullptr}, {"$OVRA", "127.0.0.1"}, {"$OVPR", "HTTP/1.1"}};
    // The count catches a browser's copy passed on beside the plug-in's header, which would give 2
    // lines. $OVSN has no fixed value here, so the searches after the loop check that the claimed
    // name is gone.
    for (const auto& e : expected) {
        EXPECT_EQ(countLines(reply->body, std::string("header=") + e.name + ":"), 1u) << e.name << "\n" << reply->body;
        if (e.value) {
            EXPECT_EQ(echoedHeader(reply->body, e.name), e.value) << reply->body;
        }
    }
    EXPECT_EQ(reply->body.find("spoofed.example"), std::string::npos) << reply->body;
    EXPECT_EQ(reply->body.find("203.0.113.9"), std::string::npos) << reply->body;
}

INSTANTIATE_TEST_SUITE_P(Flag, E2eSpecialHeaders,
                         ::testing::Values(SpecialHeaderCase{true, false}, SpecialHeaderCase{false, true}),
                         [](const ::testing::TestParamInfo<SpecialHeaderCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ within the suite.
                             return info.param.removeSpecialHeaders ? std::string("Removed") : std::string("Kept");
                         });

struct CookieCase {
    const char* version;
    HttpReply::Framing framing;
    size_t transferEncodings;  // as the browser sees them
};
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.version; }

class E2eResponseHeaders : public E2eRouting, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(E2eResponseHeaders, BothSetCookiesReachTheBrowserButNotTheBackEndsFraming) {
    ASSERT_TRUE(start()) << farm.startupErrors();
    const CookieCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm.web.port));
    // The percent escapes decode to "Set-Cookie: theme=dark", a second cookie beside the
    // session's. The space after "dark" ends the request target, and the case's HTTP version
    // follows it.
    auto reply = client.request(std::string("GET /app/c?sim_framing=chunked&sim_size=20000&sim_header=Set-Cookie%3A%20"
                                            "theme%3Ddark ") +
                                c.version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    std::vector<std::string> cookies;
    size_t transferEncodings = 0;
    for (const auto& h : reply->head.headers) {
        if (h.name == "Set-Cookie") cookies.push_back(h.value);
        transferEncodings += h.name == "Transfer-Encoding" ? 1 : 0;
    }
    ASSERT_EQ(cookies.size(), 2u) << reply->body;
    // The order of the two cookies is left open: whichever is not the session cookie must be the
    // theme.
    EXPECT_EQ(cookies[0].rfind("JSESSIONID=", 0) == 0 ? cookies[1] : cookies[0], "theme=dark");
    EXPECT_EQ(transferEncodings, c.transferEncodings) << "the web server frames the answer itself";
    EXPECT_EQ(reply->framing, c.framing);
    EXPECT_NE(reply->body.find("server="), std::string::npos);
    EXPECT_GE(reply->body.size(), 20000u) << "the body arrives whole, decoded once";
}

// HTTP/1.0 has no chunked coding, so there the end of the connection ends the body and no
// Transfer-Encoding may appear. HTTP/1.1 gets exactly one, although the back end sent its own.
INSTANTIATE_TEST_SUITE_P(Versions, E2eResponseHeaders,
                         ::testing::Values(CookieCase{"HTTP/1.0", HttpReply::Framing::close, 0},
                                           CookieCase{"HTTP/1.1", HttpReply::Framing::chunked, 1}),
                         ReadableName());

}  // namespace
