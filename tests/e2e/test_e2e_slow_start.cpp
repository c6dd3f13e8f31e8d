// Slow start through ap13d: a server that a reload adds ramps up (with
// shared state one ramp for every child, started by the child that claimed
// its slot), so that at the start of its ramp it takes no new request while
// the requests of its sessions reach it; the servers there at start do not
// ramp; without SlowStart the new server takes its share at once.  The
// shares along the ramp are checked with a fixed clock in
// tests/core/test_selection_slow_start.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

const char STATUS[] = "/orvane-status";

std::string get(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

std::string statusJson(RawHttpClient& client) {
    auto reply = client.request(get(std::string(STATUS) + "?format=json"));
    return reply && reply->status() == 200 ? reply->body : "";
}

struct RampCase {
    const char* label;
    const char* groupAttributes;
    const char* sharedState;
    bool ramps;
};
void PrintTo(const RampCase& c, std::ostream* os) { *os << c.label; }

class E2eSlowStart : public ::testing::TestWithParam<RampCase> {};

TEST_P(E2eSlowStart, AServerAReloadAddsRampsWhileItsSessionsReachIt) {
    const RampCase& c = GetParam();
    E2eFarm farm;
    FarmSettings settings;
    settings.host.startServers = 3;
    settings.host.threadsPerChild = 1;
    settings.host.extra = "KeepAliveTimeout 120\n";
    settings.refreshInterval = 1;
    // A ramp of an hour stays at its start for the whole test.
    settings.groupAttributes = c.groupAttributes;
    settings.sims = {{"alpha", "c1"}, {"beta", "c2"}, {"gamma", "c3"}};
    ASSERT_TRUE(farm.startSims(settings.sims));
    auto xmlWith = [&](size_t servers) {
        FarmSettings s = settings;
        s.sims.erase(s.sims.begin() + static_cast<long>(servers), s.sims.end());
        std::string xml = farm.pluginConfigXml(s);
        xml.replace(xml.find("<Config "), 8,
                    std::string("<Config StatusPath=\"") + STATUS + "\" SharedState=\"" + c.sharedState + "\" ");
        return xml;
    };
    farm.writePluginConfig(xmlWith(2));
    ASSERT_TRUE(farm.web.start(farm.hostSettings(settings))) << farm.startupErrors();

    RawHttpClient clients[3];
    std::set<long> pids;
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(farm.web.port));
        const std::string json = statusJson(client);
        pids.insert(jsonPid(json));
        // There at start: no ramp.
        EXPECT_EQ(jsonServerField(json, "alpha", "upSince"), "0") << json;
        EXPECT_EQ(jsonServerField(json, "alpha", "slowStartPercent"), "100") << json;
    }
    ASSERT_EQ(pids.size(), 3u) << "the three connections are not served by three children";

    farm.writePluginConfig(xmlWith(3));
    std::set<std::string> upSince;
    for (auto& client : clients) {
        std::string json;
        for (int tries = 0; tries < 100 && json.find("\"gamma\"") == std::string::npos; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            json = statusJson(client);
        }
        ASSERT_NE(json.find("\"gamma\""), std::string::npos) << "the reload was not seen";
        upSince.insert(jsonServerField(json, "gamma", "upSince"));
        EXPECT_EQ(jsonServerField(json, "gamma", "slowStartPercent"), c.ramps ? "0" : "100") << json;
        EXPECT_EQ(jsonServerField(json, "alpha", "slowStartPercent"), "100") << json;
    }
    EXPECT_EQ(upSince.count("0"), 0u) << "a server a reload adds has its ramp's start";
    if (std::string(c.sharedState) == "true") {
        EXPECT_EQ(upSince.size(), 1u) << "one ramp for the farm";
    }

    int gammaNew = 0, gammaSession = 0;
    for (auto& client : clients) {
        for (int i = 0; i < 6; ++i) {
            auto reply = client.request(get("/app/n" + std::to_string(i)));
            ASSERT_TRUE(reply && reply->status() == 200);
            if (echoedServer(reply->body) == "gamma") ++gammaNew;
            auto bound = client.request(get("/app/s" + std::to_string(i), "Cookie: JSESSIONID=0000abc:c3\r\n"));
            ASSERT_TRUE(bound && bound->status() == 200);
            if (echoedServer(bound->body) == "gamma") ++gammaSession;
        }
    }
    EXPECT_EQ(gammaSession, 18) << "session requests skip the ramp";
    if (c.ramps) {
        EXPECT_EQ(gammaNew, 0);
    } else {
        EXPECT_GE(gammaNew, 3);  // a third of the new requests of each child
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSlowStart,
                         ::testing::Values(RampCase{"shared state", "SlowStart=\"3600\"", "true", true},
                                           RampCase{"per process", "SlowStart=\"3600\"", "false", true},
                                           RampCase{"without slow start", "", "true", false}),
                         ReadableName());

}  // namespace
