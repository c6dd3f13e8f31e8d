// The outgoing request the core builds from a browser request: headers,
// Host, the private $OV headers and the body rules; and the release of the
// pool and the configuration reference on every exit path.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core_config.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "test_host.h"

namespace {

// What the handler saw of the outgoing request.
struct Outgoing {
    // Kept as an ordered list, so the order and repeated names can both be checked.
    HeaderList headers;
    std::string method, url, query;
    int contentLength = 0;
    int expectContent = 0;
    int chunked = 0;
};
// The handler is a plain function with no place for a test's own data, so what it saw and what it
// returns pass through these two globals.
Outgoing seen;
int handlerResult = OV_OK;

// Takes the place of orvaneRequestHandler, so a request ends here with handlerResult and no
// application server is contacted. The texts are copied into strings because the request's pool is
// gone by the time run() returns.
int capturingHandler(OVRequest* request) {
    HTRequest* out = htclientGetRequest(request->client);
    seen = Outgoing{};
    for (int i = 0; i < htrequestGetNumHeaders(out); ++i) {
        HTHeader* h = htrequestGetHeaders(out)[i];
        seen.headers.emplace_back(htheaderGetName(h), htheaderGetValue(h));
    }
    // A getter may give null, from which a std::string must not be built; the empty text stands
    // for it.
    seen.method = htrequestGetMethod(out) ? htrequestGetMethod(out) : "";
    seen.url = htrequestGetURL(out) ? htrequestGetURL(out) : "";
    seen.query = htrequestGetQueryString(out) ? htrequestGetQueryString(out) : "";
    seen.contentLength = htrequestGetContentLength(out);
    seen.expectContent = htrequestGetExpectContent(out);
    seen.chunked = htrequestGetChunked(out);
    return handlerResult;
}

// Gives up order and repetition: with X-Two sent as 1 and then 2, the map holds "2". Looking up an
// absent name with [] yields an empty text and inserts it, so absence has to be tested with
// count().
std::map<std::string, std::string> byName(const HeaderList& headers) {
    std::map<std::string, std::string> m;
    for (const auto& [n, v] : headers) m[n] = v;
    return m;
}

// Both arguments are pasted into the tags as they are, so each must be empty or complete
// Name="value" pairs. No test here listens on port 9001; the replaced handler makes that
// unnecessary.
std::string config(const std::string& configAttributes, const std::string& groupAttributes) {
    return "<Config RefreshInterval=\"-1\" " + configAttributes +
           ">"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" +
           serverGroupXml("g", {9001}, groupAttributes) + "<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

class CoreClient : public ::testing::Test {
protected:
    // Returns void because ASSERT_EQ needs that. The handler is a global, so it is set anew here,
    // and handlerResult is reset in case an earlier case left an error in it.
    void load(const std::string& configAttributes = "", const std::string& groupAttributes = "") {
        ASSERT_EQ(file.init(config(configAttributes, groupAttributes)), OV_OK);
        requestHandler = capturingHandler;
        handlerResult = OV_OK;
    }
    // Puts the real handler back, since the global outlives the fixture and other tests in the
    // same program would otherwise get the capturing one.
    void TearDown() override { requestHandler = orvaneRequestHandler; }
    // Runs the request and checks that its pool and its configuration
    // reference were released.
    int run(BrowserRequest& b) {
        // The result code is handed back unchecked, because many tests expect a failure. The
        // checks below hold for those just as for a success.
        BrowserAnswer answer;
        const int rc = TestHost::handle(b, answer);
        EXPECT_TRUE(answer.poolReleased);
        EXPECT_EQ(configGetReferenceCount(ovConfig), 0);
        return rc;
    }
    CoreConfig file;
    LogCapture capture{LOG_DETAIL};
};

TEST_F(CoreClient, ForwardsTheBrowserHeadersAndThePrivateOnes) {
    load();
    BrowserRequest b;
    b.method = "GET";
    b.uri = "/app/a b";
    b.query = "q=1";
    b.hostname = "shop.example";
    // The two ports differ so that $OVSP shows which one was used: 443 below is the logical port,
    // not 8443.
    b.port = 8443;
    b.logicalPort = 443;
    b.headers = {
        {"Host", "shop.example"}, {"Accept", "text/html"}, {"X-Two", "1"}, {"X-Two", "2"}, {"$WSRA", "spoofed"}};
    b.isSecure = "TRUE";
    b.scheme = "https";
    b.cipherSuite = "TLS_AES_128_GCM_SHA256";
    b.clientCert = "MIIBcert";
    b.remoteUser = "alice";
    b.authType = "Basic";
    b.sslSessionID = "sess1";
    EXPECT_EQ(run(b), OV_OK);

    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.url, "/app/a%20b");
    EXPECT_EQ(seen.query, "q=1");
    // The browser's headers in order, the $ one stripped by the group.
    const HeaderList browserPart(seen.headers.begin(), seen.headers.begin() + 4);
    // Compared as a list before byName() is used, since the map would hide both the order and the
    // first X-Two.
    EXPECT_EQ(browserPart,
              (HeaderList{{"Host", "shop.example"}, {"Accept", "text/html"}, {"X-Two", "1"}, {"X-Two", "2"}}));
    auto h = byName(seen.headers);
    // Has to be asked before any h["$WSRA"], which would create the entry.
    EXPECT_EQ(h.count("$WSRA"), 0u);
    EXPECT_EQ(h["$OVAT"], "Basic");
    EXPECT_EQ(h["$OVCC"], "MIIBcert");
    EXPECT_EQ(h["$OVCS"], "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(h["$OVIS"], "TRUE");
    EXPECT_EQ(h["$OVSC"], "https");
    EXPECT_EQ(h["$OVPR"], "HTTP/1.1");
    EXPECT_EQ(h["$OVRA"], "127.0.0.1");
    EXPECT_EQ(h["$OVRH"], "localhost");
    EXPECT_EQ(h["$OVRU"], "alice");
    EXPECT_EQ(h["$OVSN"], "shop.example");
    EXPECT_EQ(h["$OVSP"], "443");  // the Host header's port by default
    EXPECT_EQ(h["$OVSI"], "sess1");
    // Five browser headers less the stripped one make 4, and the $OV names checked above make 12.
    // The total of 16 catches an extra or repeated header that the map would not show.
    EXPECT_EQ(seen.headers.size(), 4u + 12u);
}

TEST_F(CoreClient, HostHeaderAddedAndPortPreferenceAndSpecialHeadersKept) {
    // Reverses both settings of the previous test: $OVSP now follows the port, 8080, instead of
    // the logical port, 80, and the browser's $WSRA goes through.
    load("AppServerPortPreference=\"webserverport\"", "RemoveSpecialHeaders=\"false\"");
    BrowserRequest b;
    b.uri = "/app/x";
    b.hostname = "shop.example";
    b.port = 8080;
    b.logicalPort = 80;
    // No Host header is given, so the core has to build one from hostname and port, here
    // shop.example:8080.
    b.headers = {{"$WSRA", "kept"}};
    b.isSecure = "false";
    EXPECT_EQ(run(b), OV_OK);
    auto h = byName(seen.headers);
    EXPECT_EQ(h["Host"], "shop.example:8080");
    EXPECT_EQ(h["$WSRA"], "kept");
    EXPECT_EQ(h["$OVSC"], "http");
    EXPECT_EQ(h["$OVSP"], "8080");
}

// The last three fields are what is expected: the core's result, then the two flags the handler
// saw. Both flags are 0 where the request is refused before the handler runs.
struct BodyCase {
    const char* name;
    const char* configAttributes;
    const char* groupAttributes;
    const char* method;
    HeaderList headers;
    int rc;
    int expectContent;
    int chunked;
};

TEST_F(CoreClient, BodyRules) {
    // PostSizeLimit counts in KiB: with "1", 1024 bytes pass and 1025 do not; "0" refuses a single
    // byte and "-1" sets no limit. A length that starts with digits, such as 12abc, still
    // announces a body, while a negative one or one of twenty digits, too big for 64 bits, is a
    // bad request.
    const BodyCase cases[] = {
        {"GET with a body refused",
         "AcceptAllContent=\"false\"",
         "",
         "GET",
         {{"Content-Length", "10"}},
         OV_BAD_REQUEST,
         0,
         0},
        {"GET with length 0 passes", "AcceptAllContent=\"false\"", "", "GET", {{"Content-Length", "0"}}, OV_OK, 0, 0},
        {"GET chunked refused",
         "AcceptAllContent=\"false\"",
         "",
         "GET",
         {{"Transfer-Encoding", "chunked"}},
         OV_BAD_REQUEST,
         0,
         0},
        {"GET with a body accepted by default", "", "", "GET", {{"Content-Length", "10"}}, OV_OK, 1, 0},
        {"POST over the limit", "", "PostSizeLimit=\"0\"", "POST", {{"Content-Length", "1"}}, OV_POST_TOO_LARGE, 0, 0},
        {"POST within 1 KiB", "", "PostSizeLimit=\"1\"", "post", {{"Content-Length", "1024"}}, OV_OK, 1, 0},
        {"POST just over 1 KiB",
         "",
         "PostSizeLimit=\"1\"",
         "POST",
         {{"Content-Length", "1025"}},
         OV_POST_TOO_LARGE,
         0,
         0},
        {"POST without limit", "", "PostSizeLimit=\"-1\"", "POST", {{"Content-Length", "2000000000"}}, OV_OK, 1, 0},
        {"POST chunked", "", "", "POST", {{"Transfer-Encoding", "chunked"}}, OV_OK, 1, 1},
        {"PUT garbage length", "", "", "PUT", {{"Content-Length", "12abc"}}, OV_OK, 1, 0},
        {"PUT negative length", "", "", "PUT", {{"Content-Length", "-5"}}, OV_BAD_REQUEST, 0, 0},
        {"PUT huge length", "", "", "PUT", {{"Content-Length", "99999999999999999999"}}, OV_BAD_REQUEST, 0, 0},
    };
    for (const BodyCase& c : cases) {
        load(c.configAttributes, c.groupAttributes);
        BrowserRequest b;
        b.uri = "/app/x";
        b.method = c.method;
        b.headers = c.headers;
        // The handler clears this too, but a refused request does not get that far. Without this
        // line "PUT negative length" would see the expectContent of 1 left by the case before it.
        seen = Outgoing{};
        EXPECT_EQ(run(b), c.rc) << c.name;
        EXPECT_EQ(seen.expectContent, c.expectContent) << c.name;
        EXPECT_EQ(seen.chunked, c.chunked) << c.name;
    }
    // The capture runs over all cases, so these messages may come from any of them; the 1025 in
    // the second one ties it to "POST just over 1 KiB".
    EXPECT_TRUE(capture.contains("Returning error, content found and AcceptAllContent set to FALSE"));
    EXPECT_TRUE(
        capture.contains("POST (request content) greater than the size limit; please adjust PostSizeLimit attribute "
                         "for this server group if you wish to allow for this. 1025 > 1024."));
}

TEST_F(CoreClient, TrustedProxies) {
    // Written out instead of using load(), because the trusted proxies are a child element and
    // config() takes attributes only. RemoveSpecialHeaders is off so that the $OVRA sent by the
    // proxy is not stripped.
    ASSERT_EQ(file.init("<Config RefreshInterval=\"-1\" TrustedProxyEnable=\"true\">"
                        "<TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>"
                        "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>" +
                        serverGroupXml("g", {9001}, "RemoveSpecialHeaders=\"false\"") +
                        "<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>"),
              OV_OK);
    requestHandler = capturingHandler;
    BrowserRequest b;
    b.uri = "/app/x";
    b.headers = {{"$OVRA", "203.0.113.9"}};
    EXPECT_EQ(run(b), OV_OK);
    auto h = byName(seen.headers);
    EXPECT_EQ(h["$OVRA"], "203.0.113.9");  // the proxy's word for the client
    EXPECT_EQ(h["$OVRH"], "localhost");
    EXPECT_TRUE(capture.contains("REMOTE ADDRESS $OVRA header already set by proxy server"));

    // The same request from a peer whose address and host name are both missing from the proxy
    // list; it is refused although it still carries $OVRA.
    b.remoteAddr = "192.0.2.1";
    b.remoteHost = "not-a-proxy";
    EXPECT_EQ(run(b), OV_UNTRUSTED_PROXY);
    EXPECT_TRUE(capture.contains("ov_common: orvaneHandleRequest: request did not pass through a trusted proxy"));
}

TEST_F(CoreClient, EveryExitPathReleasesOnce) {
    load();
    capture.clear();
    // extendedInfo and handler are the results to inject at two points of the request; rc and
    // errorLogged are what must come out.
    struct ExitCase {
        const char* name;
        const char* uri;
        int extendedInfo;
        int handler;
        int rc;
        bool errorLogged;
    };
    // Only the server error is logged as a failure. The browser going away returns an error code
    // as well, but without that message.
    const ExitCase cases[] = {
        {"no route", "/elsewhere", 0, OV_OK, OV_NOT_HANDLED, false},
        {"extended info fails", "/app/x", OV_FAILED, OV_OK, OV_FAILED, false},
        {"handler fails", "/app/x", 0, OV_SERVER_ERROR, OV_SERVER_ERROR, true},
        {"browser gone", "/app/x", 0, OV_CLIENT_ERROR, OV_CLIENT_ERROR, false},
        {"success", "/app/x", 0, OV_OK, OV_OK, false},
    };
    for (const ExitCase& c : cases) {
        // The check below looks for a message that must be absent in most cases, so nothing logged
        // by the previous case may remain.
        capture.clear();
        handlerResult = c.handler;
        BrowserRequest b;
        b.uri = c.uri;
        b.extendedInfoResult = c.extendedInfo;
        EXPECT_EQ(run(b), c.rc) << c.name;
        EXPECT_EQ(capture.contains("ov_common: orvaneHandleRequest: Failed to handle request rc="), c.errorLogged)
            << c.name;
    }
}

}  // namespace

namespace {

TEST_F(CoreClient, MissingUriIsABadRequestAndStillReleasesThePool) {
    load();
    // This test calls the core directly and not through TestHost::handle, so it installs the test
    // host itself.
    TestHost::install();
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    info.hostname = "localhost";
    info.method = "GET";
    info.encodedUri = "/app/x";
    EXPECT_EQ(orvaneHandleRequest(&info), OV_BAD_REQUEST);
    // The core destroys the pool and clears the pointer even when the request is refused at its
    // very start, so the caller must not go on using it.
    EXPECT_EQ(info.pool, nullptr);
    EXPECT_TRUE(capture.contains("ov_common: orvaneBeginRequest: Request Info URI is NULL"));
    EXPECT_EQ(configGetReferenceCount(ovConfig), 0);
}

}  // namespace
