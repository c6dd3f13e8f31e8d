// Failover between the servers of a group, through ap13d and the plug-in: a
// request's further attempts go to the servers it has not tried yet, a busy
// server (503) does not draw the attempts of others, and a request is never
// sent twice to a server whose answer failed while other servers were left.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "backend_peer.h"
#include "e2e_farm.h"
#include "e2e_load.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;

namespace {

const std::vector<std::string> answerBusy{"--status", "503"};

// Requests a back end received, by the path they asked for.
std::map<std::string, int> requestsByPath(const std::string& simLog) {
    std::map<std::string, int> seen;
    std::istringstream in(readFile(simLog));
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("/app/");
        if (at != std::string::npos) ++seen[line.substr(at, line.find_first_of("? ", at) - at)];
    }
    return seen;
}

TEST(E2eFailover, OneBusyServerAmongHealthyOnesNeverReachesTheBrowser) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"busy", "c1"}, {"beta", "c2"}, {"gamma", "c3"}};
    settings.sims[0].simArgs = answerBusy;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();

    int served = 0;
    for (int i = 0; i < 30; ++i) {
        auto reply = httpGet(farm.web.port, "/app/r" + std::to_string(i) + "?sim_cookie=0");
        ASSERT_TRUE(reply);
        served += reply->status() == 200 ? 1 : 0;
        EXPECT_EQ(reply->status(), 200) << "request " << i << ": " << reply->body;
    }
    EXPECT_EQ(served, 30);
    for (const auto& [path, count] : requestsByPath(farm.simLog("busy")))
        EXPECT_EQ(count, 1) << path << " was tried on the busy server more than once";
}

TEST(E2eFailover, OneBusyServerUnderLoadWithSeveralChildren) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"busy", "c1"}, {"beta", "c2"}, {"gamma", "c3"}};
    settings.sims[0].simArgs = answerBusy;
    settings.host.startServers = 3;
    settings.host.threadsPerChild = 4;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    const LoadResult load = runLoad(farm.web.port, 8, 50, "/app/load?sim_cookie=0", "server=");
    EXPECT_EQ(load.failed, 0) << load.firstFailure;
    EXPECT_EQ(load.succeeded, 8 * 50);
}

TEST(E2eFailover, WhenEveryServerIsBusyEachIsTriedOnceAndTheLast503IsRelayed) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}, {"beta", "c2"}};
    for (auto& sim : settings.sims) sim.simArgs = answerBusy;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/all-busy?sim_cookie=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 503);
    EXPECT_FALSE(echoedServer(reply->body).empty()) << "the back end's own 503 answer: " << reply->body;
    EXPECT_EQ(requestsByPath(farm.simLog("alpha"))["/app/all-busy"], 1);
    EXPECT_EQ(requestsByPath(farm.simLog("beta"))["/app/all-busy"], 1);
}

// A back end whose pooled connections fail their second request: with an
// unreadable answer, or with no answer until the plug-in's I/O time-out.
enum class SecondAnswer { garbage, silence };

struct PooledFailureCase {
    const char* name;
    SecondAnswer second;
};

void PrintTo(const PooledFailureCase& c, std::ostream* os) { *os << c.name; }

class E2ePooledFailure : public ::testing::TestWithParam<PooledFailureCase> {};

TEST_P(E2ePooledFailure, TheRequestGoesToTheOtherServerNotTwiceToTheFailingOne) {
    const SecondAnswer second = GetParam().second;
    BackendPeer alpha([second](BackendConnection& c) {
        PeerRequest request;
        if (!c.read(request)) return;
        c.send(peerResponse(200, "server=alpha\n"));
        if (!c.read(request)) return;
        if (second == SecondAnswer::garbage)
            c.send("THIS IS NOT HTTP\r\n\r\n");
        else
            c.awaitClose();
    });
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}, {"beta", "c2"}};
    farm.simPorts.push_back(alpha.port());
    ASSERT_TRUE(farm.startSims({settings.sims[1]}));
    std::string xml = farm.pluginConfigXml(settings);
    // The silent server's answer is waited for one second only.
    const size_t alphaAt = xml.find("Name=\"alpha\"");
    xml.replace(xml.find("ServerIOTimeout=\"10\"", alphaAt), 20, "ServerIOTimeout=\"1\"");
    farm.writePluginConfig(xml);
    ASSERT_TRUE(farm.web.start(farm.hostSettings(settings))) << farm.startupErrors();

    // One web-server process: its requests share the pooled connections to
    // alpha, so every other request to alpha meets a failing one.
    for (int i = 0; i < 6; ++i) {
        auto reply = httpGet(farm.web.port, "/app/p" + std::to_string(i) + "?sim_cookie=0");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200) << "request " << i << ": " << reply->body;
    }
    std::map<std::string, int> atAlpha;
    for (const PeerRequest& r : alpha.requests()) ++atAlpha[r.target.substr(0, r.target.find('?'))];
    bool failedOnce = false;
    for (const auto& [path, count] : atAlpha) {
        EXPECT_EQ(count, 1) << path << " was sent to the failing server twice";
        failedOnce |= requestsByPath(farm.simLog("beta")).count(path) > 0;
    }
    EXPECT_TRUE(failedOnce) << "no request met a failing pooled connection";
}

INSTANTIATE_TEST_SUITE_P(Answers, E2ePooledFailure,
                         ::testing::Values(PooledFailureCase{"UnreadableAnswer", SecondAnswer::garbage},
                                           PooledFailureCase{"NoAnswerUntilTheTimeOut", SecondAnswer::silence}),
                         ReadableName());

}  // namespace
