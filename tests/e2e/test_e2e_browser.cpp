// Browsers against the plug-in in ap13d: one that goes away while sending its
// body or in the middle of the answer, smuggling attempts and over-long heads aimed at routed URIs,
// and a few thousand requests over 64 connections without a failure or a
// leaked file descriptor.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_farm.h"
#include "e2e_load.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

struct GoneCase {
    const char* name;
    std::string request;  // sent, then the connection is closed
    std::string waitFor;  // what the browser waits for
    std::string then;     // sent after that, before it goes away
    const char* logged;   // the request line's status in the access log
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class E2eBrowserGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(E2eBrowserGone, IsNotAnErrorOfThePlugin) {
    const GoneCase& c = GetParam();
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}};
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    {
        RawHttpClient client;
        ASSERT_TRUE(client.connect(farm.web.port));
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.waitForText(c.waitFor, 5000));
        ASSERT_TRUE(c.then.empty() || client.send(c.then));
    }
    ASSERT_TRUE(waitForFileLines(farm.web.accessLog, "/app/gone", 1, 10000));
    const std::string accessLog = readFile(farm.web.accessLog);
    EXPECT_NE(accessLog.find(std::string(" HTTP/1.1\" ") + c.logged + " "), std::string::npos) << accessLog;
    EXPECT_EQ(countLines(farm.pluginLogText(), "ERROR:"), 0u) << farm.pluginLogText();
    auto next = httpGet(farm.web.port, "/app/next");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status(), 200) << "the web server goes on serving";
}

INSTANTIATE_TEST_SUITE_P(When, E2eBrowserGone,
                         ::testing::Values(
                             // The body never arrives whole: the request fails as a bad one.
                             GoneCase{"WhileSendingTheBody",
                                      "POST /app/gone HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n"
                                      "Expect: 100-continue\r\n\r\n",
                                      "100 Continue", std::string(1000, 'x'), "400"},
                             // The status line went out before the browser left: it stays the
                             // logged status, and the plug-in treats the rest as done.
                             GoneCase{
                                 "InTheMiddleOfTheAnswer",
                                 "GET /app/gone?sim_size=16000000&sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 "HTTP/1.1 200", "", "200"}),
                         ReadableName());

struct RefusalCase {
    const char* name;
    std::string request;
    int status;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class E2eRefusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    static void SetUpTestSuite() {
        farm = new E2eFarm;
        FarmSettings settings;
        settings.sims = {{"alpha", "c1"}};
        settings.host.extra = "LimitRequestLine 1024\nLimitRequestFieldsize 512\n";
        ASSERT_TRUE(farm->start(settings)) << farm->startupErrors();
    }
    static void TearDownTestSuite() {
        delete farm;
        farm = nullptr;
    }
    static E2eFarm* farm;
};

E2eFarm* E2eRefusal::farm = nullptr;

// A refused request and the one smuggled behind it never reach a back end.
TEST_P(E2eRefusal, IsRefusedBeforeTheBackEnd) {
    const RefusalCase& c = GetParam();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm->web.port));
    ASSERT_TRUE(client.send(c.request + "GET /app/smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status(), c.status) << c.name;
    EXPECT_TRUE(client.closedByPeer()) << c.name;
    auto probe = httpGet(farm->web.port, "/app/probe");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status(), 200);
    const std::string received = readFile(farm->simLog("alpha"));
    EXPECT_EQ(countLines(received, "/app/refused"), 0u) << c.name << "\n" << received;
    EXPECT_EQ(countLines(received, "/app/smuggled"), 0u) << c.name << "\n" << received;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, E2eRefusal,
    ::testing::Values(
        RefusalCase{"LengthAndChunked",
                    "POST /app/refused HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        RefusalCase{"ChunkedAndLength",
                    "POST /app/refused HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        RefusalCase{"ConflictingLengths",
                    "POST /app/refused HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nContent-Length: 44\r\n\r\nabcd",
                    400},
        RefusalCase{"HeaderTooLong",
                    "GET /app/refused HTTP/1.1\r\nHost: a\r\nCookie: " + std::string(600, 'c') + "\r\n\r\n", 431},
        RefusalCase{"RequestLineTooLong", "GET /app/refused/" + std::string(1100, 'u') + " HTTP/1.1\r\nHost: a\r\n\r\n",
                    414}),
    ReadableName());

// Open descriptors of every serving child, summed.
int childFds(pid_t parent) {
    int total = 0;
    for (pid_t child : childPids(parent)) total += std::max(0, countOpenFds(child));
    return total;
}

// Waits until the children's descriptor count is at most `limit`; the count.
int settledFds(pid_t parent, int limit) {
    int n = childFds(parent);
    for (int i = 0; i < 250 && n > limit; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = childFds(parent);
    }
    return n;
}

TEST(E2eLoad, ThousandsOfRequestsOver64ConnectionsNeitherFailNorLeak) {
    constexpr int connections = 64;
    constexpr int threadsPerChild = 32;
    constexpr int children = 2;
    E2eFarm farm;
    FarmSettings settings;
    settings.host.startServers = children;
    settings.host.threadsPerChild = threadsPerChild;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    const pid_t parent = farm.web.process.pid();
    for (int i = 0; i < 250 && childPids(parent).size() < children; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(childPids(parent).size(), static_cast<size_t>(children));
    const int before = childFds(parent);
    ASSERT_GT(before, 0);

    LoadResult result = runLoad(farm.web.port, connections, 40, "/app/load?sim_cookie=0", "server=");
    EXPECT_EQ(result.failed, 0) << result.firstFailure;
    EXPECT_EQ(result.succeeded, connections * 40);
    // Idle back-end connections stay pooled, at most one per serving thread
    // and server; browser connections close once the client has gone.
    const int pooledAtMost = children * threadsPerChild * static_cast<int>(farm.simPorts.size());
    const int pooled = settledFds(parent, before + pooledAtMost);
    EXPECT_LE(pooled, before + pooledAtMost) << "before " << before << ", after " << pooled;

    // Back ends that close every connection: each request takes a pooled
    // connection first, and none goes back, so the pools drain to nothing.
    result = runLoad(farm.web.port, connections, 10, "/app/load?sim_cookie=0&sim_framing=close", "server=");
    EXPECT_EQ(result.failed, 0) << result.firstFailure;
    EXPECT_EQ(settledFds(parent, before), before) << "with the load " << pooled;
}

}  // namespace
