// ap13d serves each process's connections from one event loop and runs the
// requests on fibers: a module's wait (ap_wait_io) holds no thread, idle
// kept-alive connections hold no fiber, and a connection beyond
// ThreadsPerChild waits for a fiber but is always answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap13_server.h"
#include "http_client_raw.h"

using namespace ap13test;

namespace {

// A loopback listener standing in for a module's back end.
class BackEnd {
public:
    BackEnd() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
            port_ = ntohs(at.sin_port);
    }
    ~BackEnd() {
        for (int c : accepted_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    // The next connection of the module, or -1 after `ms`.
    int accept(int ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, ms) != 1) return -1;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) accepted_.push_back(c);
        return c;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

std::string waitModuleLine() { return "LoadModule waitio_test_module " + modulePath("mod_ap13_waitio.so") + "\n"; }

// One process, one loop thread: whatever is served concurrently is served
// by fibers of that one thread.
Ap13dSettings oneLoop(int fibers, const std::string& extra = "") {
    Ap13dSettings s;
    s.timeout = 20;
    s.startServers = 1;
    s.threadsPerChild = fibers;
    s.extra = "LoopThreadsPerChild 1\n" + waitModuleLine() + extra;
    return s;
}

std::string waitPath(int port, int ms) { return "/waitio?port=" + std::to_string(port) + "&ms=" + std::to_string(ms); }

// ap13d with one loop and a browser whose /waitio request the module serves:
// `moduleConn` is the module's connection to the back end.
struct WaitingRequest {
    Ap13dServer server;
    BackEnd backEnd;
    RawHttpClient client;
    int moduleConn = -1;

    ::testing::AssertionResult start(int fibers, int ms, const std::string& query = "") {
        if (!server.start(oneLoop(fibers))) return ::testing::AssertionFailure() << "ap13d did not start";
        if (backEnd.port() <= 0) return ::testing::AssertionFailure() << "no back end";
        if (!client.connect(server.port) ||
            !client.send("GET " + waitPath(backEnd.port(), ms) + query + " HTTP/1.1\r\nHost: a\r\n\r\n"))
            return ::testing::AssertionFailure() << "the request was not sent";
        moduleConn = backEnd.accept(10000);
        if (moduleConn < 0) return ::testing::AssertionFailure() << "the module never reached its back end";
        return ::testing::AssertionSuccess();
    }
};

TEST(Ap13dEventLoop, AModuleWaitingForItsBackEndLeavesTheThreadToOtherRequests) {
    WaitingRequest w;
    ASSERT_TRUE(w.start(4, 30000));
    Ap13dServer& server = w.server;
    RawHttpClient& waiting = w.client;
    const int moduleConn = w.moduleConn;

    // The module now waits; the process's only thread serves others.
    for (int i = 0; i < 3; ++i) {
        auto reply = httpGet(server.port, "/mod/other" + std::to_string(i));
        ASSERT_TRUE(reply) << "a request waited for the module's wait";
        EXPECT_EQ(reply->status(), 200);
    }
    EXPECT_FALSE(waiting.waitForText("HTTP/1.1 ", 0));

    ASSERT_EQ(write(moduleConn, "k", 1), 1);
    auto reply = waiting.read(false, 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->body, "wait=1 byte=k");
}

TEST(Ap13dEventLoop, AModuleWaitEndsWithZeroWhenItsTimeOutPasses) {
    Ap13dServer server;
    ASSERT_TRUE(server.start(oneLoop(2)));
    BackEnd backEnd;
    ASSERT_GT(backEnd.port(), 0);
    auto reply = httpGet(server.port, waitPath(backEnd.port(), 200));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "wait=0");
}

// The loop keeps a module's descriptor registered between waits; one closed
// and another opened under the same number must be registered afresh, or
// its wait would never see the back end's byte.
TEST(Ap13dEventLoop, AModuleDescriptorClosedAndOpenedAgainIsWaitedForAfresh) {
    Ap13dServer server;
    ASSERT_TRUE(server.start(oneLoop(2)));
    BackEnd backEnd;
    ASSERT_GT(backEnd.port(), 0);
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client.send("GET " + waitPath(backEnd.port(), 5000) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        int moduleConn = backEnd.accept(10000);
        ASSERT_GE(moduleConn, 0) << "request " << i;
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(write(moduleConn, &byte, 1), 1);
        auto reply = client.read(false, 10000);
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->body, std::string("wait=1 byte=") + byte) << "request " << i;
    }
}

// A module waiting to write while its back end's answer arrives: the
// readiness to read that came with it is kept for the module's next wait.
TEST(Ap13dEventLoop, InputThatArrivesDuringAWaitToWriteIsNotLost) {
    WaitingRequest w;
    ASSERT_TRUE(w.start(2, 5000, "&out=1&pause=300"));
    ASSERT_EQ(write(w.moduleConn, "z", 1), 1);
    auto reply = w.client.read(false, 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "wait=1 byte=z");
}

TEST(Ap13dEventLoop, ConnectionsBeyondThreadsPerChildWaitForAFiberAndAreAllAnswered) {
    constexpr int fibers = 2;
    constexpr int clients = fibers * 3;
    Ap13dServer server;
    ASSERT_TRUE(server.start(oneLoop(fibers)));
    // Every request's head arrives, and its body is held back: each one
    // that got a fiber waits for its body, the others wait for a fiber.
    std::vector<std::unique_ptr<RawHttpClient>> posts;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<RawHttpClient>();
        ASSERT_TRUE(c->connect(server.port));
        ASSERT_TRUE(c->send("POST /mod/p" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab"));
        posts.push_back(std::move(c));
    }
    for (auto& c : posts) ASSERT_TRUE(c->send("cde"));
    for (int i = 0; i < clients; ++i) {
        auto reply = posts[static_cast<size_t>(i)]->read(false, 15000);
        ASSERT_TRUE(reply) << "request " << i << " was left unanswered";
        EXPECT_EQ(reply->status(), 200);
        EXPECT_NE(reply->body.find("body-length=5\n\nabcde"), std::string::npos) << reply->body;
    }
}

TEST(Ap13dEventLoop, ManyIdleKeptAliveConnectionsNeedNoFiberEach) {
    constexpr int connections = 64;
    Ap13dServer server;
    ASSERT_TRUE(server.start(oneLoop(1)));
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < connections; ++i) {
            if (round == 0) {
                clients.push_back(std::make_unique<RawHttpClient>());
                ASSERT_TRUE(clients.back()->connect(server.port));
            }
            auto reply = clients[static_cast<size_t>(i)]->request("GET /mod/k" + std::to_string(i) +
                                                                  " HTTP/1.1\r\nHost: a\r\n\r\n");
            ASSERT_TRUE(reply) << "connection " << i << " in round " << round;
            EXPECT_EQ(reply->status(), 200);
            EXPECT_EQ(reply->header("Connection"), "");
        }
    }
}

TEST(Ap13dEventLoop, SeveralLoopThreadsServeOneProcess) {
    Ap13dServer server;
    Ap13dSettings s = oneLoop(4);
    s.extra = "LoopThreadsPerChild 3\n" + waitModuleLine();
    ASSERT_TRUE(server.start(s));
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        ASSERT_TRUE(clients.back()->connect(server.port));
    }
    for (auto& c : clients) {
        auto reply = c->request("GET /mod/loops HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
}

struct StopCase {
    const char* name;
    int loops;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Ap13dStopWhileAModuleWaits : public ::testing::TestWithParam<StopCase> {};

// A stop cuts the connections at once; a request whose module still waits
// on a descriptor of its own is given a few seconds, then the child says
// so, runs its exit hooks and ends, before the parent would kill it.
TEST_P(Ap13dStopWhileAModuleWaits, TheChildGivesUpOnItAndRunsItsExitHooks) {
    Ap13dServer server;
    BackEnd backEnd;
    ASSERT_GT(backEnd.port(), 0);
    Ap13dSettings s = oneLoop(4);
    s.extra = "LoopThreadsPerChild " + std::to_string(GetParam().loops) + "\n" + waitModuleLine();
    ASSERT_TRUE(server.start(s));
    RawHttpClient client;
    ASSERT_TRUE(client.connect(server.port));
    ASSERT_TRUE(client.send("GET " + waitPath(backEnd.port(), 60000) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_GE(backEnd.accept(10000), 0) << "the module never reached its back end";

    server.process.signal(SIGTERM);
    EXPECT_EQ(server.process.waitExit(10000), 0);
    const std::string errors = readFile(server.errorLog);
    EXPECT_NE(errors.find("ap13d: 1 serving threads still busy at shutdown"), std::string::npos) << errors;
    const std::string hooks = readFile(server.hookLog);
    EXPECT_EQ(countLines(hooks, "child_exit"), 1u) << hooks;
    EXPECT_FALSE(client.waitForText("HTTP/1.1 ", 0)) << "the waiting request was answered";
}

INSTANTIATE_TEST_SUITE_P(Loops, Ap13dStopWhileAModuleWaits,
                         ::testing::Values(StopCase{"OneLoopOnTheMainThread", 1}, StopCase{"ThreeLoopThreads", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ap13dEventLoop, LoopThreadsPerChildOutOfRangeIsAConfigurationError) {
    Ap13dServer server;
    Ap13dSettings s = oneLoop(1);
    s.extra = "LoopThreadsPerChild 0\n";
    writeFile(server.confPath, server.configText(s));
    std::string errors;
    EXPECT_EQ(runProgram({binaryPath("ap13d"), "-t", "-f", server.confPath}, 10000, &errors), 1);
    EXPECT_NE(errors.find("LoopThreadsPerChild"), std::string::npos) << errors;
}

}  // namespace
