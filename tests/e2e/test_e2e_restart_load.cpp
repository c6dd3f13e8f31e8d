// Restarts of the web server under load: graceful restarts (SIGUSR1) and
// restarts (SIGHUP), again and again, while keep-alive browsers and browsers
// opening a new connection per request keep the plug-in busy.  Every request
// a browser has sent is answered; only a keep-alive connection the server
// closed while it was idle may be given up, and its next request sent again
// on a new connection, as browsers do.  Each request reaches a back end
// exactly once.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_farm.h"
#include "e2e_load.h"

using namespace ap13test;
using namespace e2etest;

namespace {

const char resumed[] = "configured -- resuming normal operations";

// How often each request id reached one of the back ends.
std::map<std::string, int> idsReceived(const E2eFarm& farm, const std::vector<std::string>& sims) {
    std::map<std::string, int> seen;
    for (const auto& sim : sims) {
        std::istringstream in(readFile(farm.simLog(sim)));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("&id=");
            if (at == std::string::npos) continue;
            size_t end = line.find(' ', at);
            ++seen[line.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4)];
        }
    }
    return seen;
}

// Waits until the load has had `more` good answers since `from`.
bool loadGoesOn(const MixedLoad& load, int from, int more) {
    for (int i = 0; i < 1500 && load.succeededSoFar() < from + more; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return load.succeededSoFar() >= from + more;
}

TEST(E2eRestartUnderLoad, NoRequestIsLostAcrossGracefulRestartsAndHangups) {
    E2eFarm farm;
    FarmSettings settings;
    settings.host.startServers = 2;
    settings.host.threadsPerChild = 6;
    settings.host.timeout = 10;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();

    MixedLoad load(farm.web.port, MixedLoadSettings{10, 4, "/app/restart?sim_cookie=0", "server="});
    ASSERT_TRUE(loadGoesOn(load, 0, 100)) << "the load did not get going";
    const int signals[] = {SIGUSR1, SIGHUP, SIGUSR1, SIGUSR1, SIGHUP, SIGHUP};
    size_t restarts = 0;
    for (int sig : signals) {
        farm.web.process.signal(sig);
        ++restarts;
        ASSERT_TRUE(waitForFileLines(farm.web.errorLog, resumed, restarts + 1, 15000)) << readFile(farm.web.errorLog);
        ASSERT_TRUE(loadGoesOn(load, load.succeededSoFar(), 300)) << "no answers after restart " << restarts;
    }
    const MixedLoadResult result = load.stop();

    EXPECT_EQ(result.failed, 0) << result.firstFailure;
    EXPECT_GT(result.succeeded, 600);
    const std::map<std::string, int> received = idsReceived(farm, {"alpha", "beta"});
    int notOnce = 0;
    std::string example;
    for (const auto& id : result.answeredIds) {
        auto it = received.find(id);
        int times = it == received.end() ? 0 : it->second;
        if (times != 1 && notOnce++ == 0) example = id + " reached the back ends " + std::to_string(times) + " times";
    }
    EXPECT_EQ(notOnce, 0) << example;
    EXPECT_EQ(countLines(readFile(farm.web.errorLog), "exit signal"), 0u) << readFile(farm.web.errorLog);
    std::cout << "answered " << result.succeeded << ", sent again after an idle close " << result.resent << "\n";
}

}  // namespace
