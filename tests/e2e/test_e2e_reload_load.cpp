// Configuration reloads while the web server is busy: every request keeps
// the configuration it started with, so one that ends after a reload must
// not touch the old configuration's groups and servers once it has let go
// of it. Under AddressSanitizer a use after free fails the test through the
// farm's report check; in every build a crashed child shows as lost requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e_farm.h"
#include "e2e_load.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;

namespace {

TEST(E2eReloadUnderLoad, EveryRequestIsAnsweredWhileTheConfigurationIsReplacedAgainAndAgain) {
    E2eFarm farm;
    FarmSettings settings;
    settings.sims = {{"alpha", "c1"}, {"beta", "c2"}, {"gamma", "c3"}};
    settings.refreshInterval = 0;  // every request looks at the file
    settings.host.startServers = 2;
    settings.host.threadsPerChild = 8;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();

    std::atomic<bool> loading{true};
    std::thread rewriter([&] {
        // Alternate between two configurations that differ in their groups'
        // weights, so that every reload builds new servers.
        FarmSettings other = settings;
        for (auto& sim : other.sims) sim.weight = 3;
        for (int i = 0; loading.load(); ++i) {
            farm.writePluginConfig(farm.pluginConfigXml(i % 2 ? settings : other));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Rounds of fresh keep-alive connections, each within the web server's
    // limit of requests per connection, until the children have reloaded a
    // few times (the file is looked at once a second at most).
    LoadResult load;
    constexpr int connections = 12, perConnection = 100, wantedReloads = 4;
    int rounds = 0;
    for (; rounds < 400; ++rounds) {
        if (rounds >= 5 && countLines(farm.pluginLogText(), "Config was successfully reloaded") >= wantedReloads) break;
        const LoadResult part = runLoad(farm.web.port, connections, perConnection, "/app/reload", "server=");
        load.succeeded += part.succeeded;
        load.failed += part.failed;
        if (load.firstFailure.empty()) load.firstFailure = part.firstFailure;
    }
    loading = false;
    rewriter.join();

    EXPECT_EQ(load.failed, 0) << load.firstFailure;
    EXPECT_EQ(load.succeeded, rounds * connections * perConnection);
    EXPECT_GE(countLines(farm.pluginLogText(), "Config was successfully reloaded"), size_t{wantedReloads})
        << farm.pluginLogText();
    EXPECT_EQ(countLines(readFile(farm.web.errorLog), "exit signal"), 0u) << readFile(farm.web.errorLog);
}

}  // namespace
