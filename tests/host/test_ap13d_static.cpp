// ap13d's default handler: documents under DocumentRoot for requests the
// module declines, with their content type, or the right refusal.
#include <gtest/gtest.h>

#include "ap13_server.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;

namespace {

// Sends complete requests for documents to one shared server and compares status, content type and
// a piece of the body with the expected values. An empty expectation skips its check, so a refusal
// can be tested by status alone. HEAD requests take an extra path that checks the announced length
// and that no body follows. The redirect test uses the same fixture but is a suite of its own,
// with its own server start.
struct StaticCase {
    const char* request;
    int status;
    const char* contentType;  // "" when not checked
    const char* bodyPart;     // "" when not checked
};
void PrintTo(const StaticCase& c, std::ostream* os) { *os << c.request; }

class Ap13dStatic : public ::testing::TestWithParam<StaticCase> {
protected:
    static void SetUpTestSuite() {
        server = new Ap13dServer;
        ASSERT_TRUE(server->start(Ap13dSettings{5, 1, 2, true, ""}));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static Ap13dServer* server;
};

Ap13dServer* Ap13dStatic::server = nullptr;

TEST_P(Ap13dStatic, AnswersDocumentOrRefusal) {
    const StaticCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server->port));
    // True only when the text starts with HEAD. The client has to know, because such an answer
    // announces a Content-Length for a body that never comes, and waiting for it would stall.
    bool head = std::string(c.request).rfind("HEAD", 0) == 0;
    auto reply = client.request(c.request, head);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status(), c.status) << c.request;
    if (*c.contentType) {
        EXPECT_EQ(reply->header("Content-Type"), c.contentType) << c.request;
    }
    if (*c.bodyPart) {
        EXPECT_NE(reply->body.find(c.bodyPart), std::string::npos) << reply->body;
    }
    if (head) {
        // The length is that of the document a GET would deliver, not the zero bytes sent here.
        EXPECT_EQ(reply->header("Content-Length"), "15");
        EXPECT_TRUE(client.closedByPeer(3000)) << "no body may follow a HEAD answer";
    }
}

// Dot segments that stay below the root are resolved, so /sub/./../sub/style.css finds the style
// sheet, while climbing above it gives 400, also when the dots are written as %2e. An encoded
// slash does not act as a separator: /sub%2fstyle.css is 404 although /sub/style.css exists.
INSTANTIATE_TEST_SUITE_P(
    Documents, Ap13dStatic,
    ::testing::Values(
        StaticCase{"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, "text/html", "<h1>index</h1>"},
        StaticCase{"GET /index.html HTTP/1.0\r\n\r\n", 200, "text/html", "<h1>index</h1>"},
        StaticCase{"GET /sub/style.css HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, "text/css",
                   "color: red"},
        StaticCase{"GET /sub/./../sub/style.css?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, "text/css",
                   ""},
        StaticCase{"GET /missing.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, "", "Not Found"},
        StaticCase{"GET /../etc/passwd HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 400, "", ""},
        StaticCase{"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 400, "", ""},
        StaticCase{"GET /sub%2fstyle.css HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404, "", ""},
        StaticCase{"GET /bad%zzescape HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 400, "", ""},
        StaticCase{"POST /index.html HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", 405, "",
                   ""},
        StaticCase{"HEAD /index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200, "text/html", ""}),
    ReadableName());

// The slash goes before the query, turning /sub?q=1 into /sub/?q=1. Without it a browser would
// resolve relative links in the directory's page against the parent.
TEST_F(Ap13dStatic, DirectoryWithoutSlashIsRedirected) {
    auto reply = httpGet(server->port, "/sub?q=1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 301);
    EXPECT_EQ(reply->header("Location"), "http://127.0.0.1:" + std::to_string(server->port) + "/sub/?q=1");
}

}  // namespace
