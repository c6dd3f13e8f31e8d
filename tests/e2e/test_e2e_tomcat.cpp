// The plug-in in ap13d in front of real Tomcat 10 servers: Tomcat marks its
// session ids with ".jvmRoute", so the server group says CloneSeparator=".";
// a session stays on the Tomcat that made it and moves to another one when
// that Tomcat stops; request bodies reach Tomcat unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "e2e_farm.h"
#include "http_client_raw.h"
#include "tomcat_farm.h"

using namespace ap13test;
using namespace tomcattest;

namespace {

const std::string SESSION_EXAMPLE = "/examples/servlets/servlet/SessionExample";
const std::string REQUEST_HEADERS = "/examples/servlets/servlet/RequestHeaderExample";
const std::string REQUEST_PARAMETERS = "/examples/servlets/servlet/RequestParamExample";
const std::string BYTE_COUNTER = "/examples/servlets/nonblocking/bytecounter";
// A JVM that has just started runs its first servlets slowly.
constexpr int ANSWER_TIMEOUT_MS = 60000;

class E2eTomcat : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tomcatInstalled())
            GTEST_SKIP() << "Tomcat 10 is not installed (Debian packages tomcat10 and tomcat10-examples)";
    }

    bool start(const std::vector<std::string>& routes) { return farm.start(routes, "CloneSeparator=\".\""); }

    // One request on a connection of its own, through the web server.
    std::optional<HttpReply> send(const std::string& method, const std::string& path, const std::string& headers,
                                  const std::string& body = "") {
        RawHttpClient client;
        if (!client.connect(farm.web.port)) return std::nullopt;
        const std::string request =
            method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "Connection: close\r\n\r\n" + body;
        if (!client.send(request)) return std::nullopt;
        return client.read(false, ANSWER_TIMEOUT_MS);
    }

    std::optional<HttpReply> get(const std::string& path, const std::string& headers = "") {
        return send("GET", path, headers);
    }

    std::string diagnostics() const { return farm.startupErrors() + "--- plug-in log:\n" + farm.pluginLogText(); }

    TomcatFarm farm;
};

// "JSESSIONID=ID.route" from the answer's Set-Cookie, or "".
std::string sessionCookie(const HttpReply& reply) {
    const std::string setCookie = reply.header("Set-Cookie");
    if (setCookie.rfind("JSESSIONID=", 0) != 0) return "";
    return setCookie.substr(0, setCookie.find(';'));
}

std::string routeOf(const std::string& cookie) {
    const size_t dot = cookie.rfind('.');
    return dot == std::string::npos ? "" : cookie.substr(dot + 1);
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST_F(E2eTomcat, SessionStaysOnItsTomcatAndMovesWhenThatTomcatStops) {
    ASSERT_TRUE(start({"tc1", "tc2"})) << diagnostics();
    auto created = get(SESSION_EXAMPLE + "?dataname=colour&datavalue=blue");
    ASSERT_TRUE(created) << diagnostics();
    ASSERT_EQ(created->status(), 200) << diagnostics();
    const std::string cookie = sessionCookie(*created);
    const std::string owner = routeOf(cookie);
    ASSERT_TRUE(owner == "tc1" || owner == "tc2") << created->header("Set-Cookie");
    TomcatInstance& sessionTomcat = farm.tomcat(owner);
    TomcatInstance& otherTomcat = farm.tomcat(owner == "tc1" ? "tc2" : "tc1");

    // Without affinity the two servers would take turns.
    const int followUps = 6;
    for (int i = 0; i < followUps; ++i) {
        auto again = get(SESSION_EXAMPLE, "Cookie: " + cookie + "\r\n");
        ASSERT_TRUE(again) << "request " << i;
        EXPECT_EQ(again->status(), 200) << "request " << i;
        EXPECT_NE(again->body.find("colour = blue"), std::string::npos) << "request " << i << "\n" << again->body;
        EXPECT_EQ(again->header("Set-Cookie"), "") << "request " << i << " got a new session";
    }
    EXPECT_TRUE(e2etest::waitForFileLines(sessionTomcat.accessLog(), SESSION_EXAMPLE, 1 + followUps, 30000))
        << readFile(sessionTomcat.accessLog());
    EXPECT_EQ(countLines(readFile(otherTomcat.accessLog()), SESSION_EXAMPLE), 0u) << readFile(otherTomcat.accessLog());

    // The session's Tomcat goes away: the other one takes the session's
    // requests, which tell it so.
    sessionTomcat.stop();
    auto movedOn = get(SESSION_EXAMPLE, "Cookie: " + cookie + "\r\n");
    ASSERT_TRUE(movedOn) << diagnostics();
    EXPECT_EQ(movedOn->status(), 200) << diagnostics();
    EXPECT_EQ(routeOf(sessionCookie(*movedOn)), otherTomcat.route()) << movedOn->header("Set-Cookie");
    EXPECT_EQ(movedOn->body.find("colour = blue"), std::string::npos) << "the session data stayed behind";
    auto told = get(REQUEST_HEADERS, "Cookie: " + cookie + "\r\n");
    ASSERT_TRUE(told) << diagnostics();
    EXPECT_EQ(told->status(), 200);
    EXPECT_NE(lowercase(told->body).find("$ovfo"), std::string::npos) << told->body;
    // Tomcat writes the access log line after the answer has gone.
    EXPECT_TRUE(e2etest::waitForFileLines(otherTomcat.accessLog(), REQUEST_HEADERS, 1, 30000))
        << readFile(otherTomcat.accessLog());
}

std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

std::string chunkedBody(const std::string& data, size_t piece) {
    std::string body;
    char size[32];
    for (size_t at = 0; at < data.size(); at += piece) {
        const std::string chunk = data.substr(at, piece);
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        body += size + chunk + "\r\n";
    }
    return body + "0\r\n\r\n";
}

struct BodyCase {
    const char* name;
    std::string path;
    std::string headers;
    std::string body;
    std::vector<std::string> expected;  // each in the answer
};

// One Tomcat for all the bodies: every case would otherwise start its own
// JVM.
TEST_F(E2eTomcat, RequestBodiesReachTomcatIntact) {
    ASSERT_TRUE(start({"tc1"})) << diagnostics();
    // Larger than the group's PostBufferSize (64 KiB), so it is streamed.
    const std::string large = patterned(300000);
    const std::string form = "firstname=J%C3%BCrgen+%26+Co&lastname=O%27Brien";
    const BodyCase cases[] = {
        {"lengthDelimited",
         BYTE_COUNTER,
         "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(large.size()) + "\r\n",
         large,
         {"Total bytes written = [300000]"}},
        {"chunked",
         BYTE_COUNTER,
         "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody(large, 8000),
         {"Total bytes written = [300000]"}},
        {"formFields",
         REQUEST_PARAMETERS,
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n",
         form,
         {"J\xC3\xBCrgen &amp; Co", "O'Brien"}},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = send("POST", c.path, c.headers, c.body);
        ASSERT_TRUE(reply) << diagnostics();
        EXPECT_EQ(reply->status(), 200) << diagnostics();
        for (const std::string& expected : c.expected)
            EXPECT_NE(reply->body.find(expected), std::string::npos) << expected << "\n" << reply->body;
    }
}

}  // namespace
