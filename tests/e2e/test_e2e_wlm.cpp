// The sample workload-management library through ap13d: its rules name the
// destinations of each URI prefix, tried in order; a first destination that
// refuses or answers 503 gives way to the next; a declined request is served
// by the web server itself; a bad rules file leaves the routes in charge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "e2e_farm.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Loopback TCP sockets from or to `port` in the given state of
// /proc/net/tcp ("01" established, "06" TIME_WAIT).
int tcpStates(int port, const std::string& state) {
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::istringstream table(readFile("/proc/net/tcp"));
    int n = 0;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        const bool ours = local.size() > 5 && (local.substr(local.size() - 5) == hexPort ||
                                               remote.substr(remote.size() - 5) == hexPort);
        n += ours && st == state ? 1 : 0;
    }
    return n;
}

class E2eWlm : public ::testing::Test {
protected:
    void SetUp() override { rules = farm.web.dir + "/wlm-rules.txt"; }
    void TearDown() override { unsetenv("WLM_SAMPLE_RULES"); }

    // The back ends, then the rules (made from their addresses), the
    // configuration naming the library, and the web server.
    bool start(const std::vector<SimServer>& sims, const std::function<std::string()>& rulesText) {
        if (!farm.startSims(sims)) return false;
        writeFile(rules, rulesText());
        setenv("WLM_SAMPLE_RULES", rules.c_str(), 1);
        FarmSettings settings;
        settings.sims = sims;
        std::string xml = farm.pluginConfigXml(settings);
        const size_t afterConfig = xml.find('\n', xml.find("<Config")) + 1;
        xml.insert(afterConfig, "  <Property Name=\"WLMLibrary\" Value=\"" + modulePath("libwlm_sample.so") + "\"/>\n");
        farm.writePluginConfig(xml);
        return farm.web.start(farm.hostSettings(settings));
    }
    std::string at(size_t sim) const { return "127.0.0.1:" + std::to_string(farm.simPorts[sim]); }

    E2eFarm farm;
    std::string rules;
};

TEST_F(E2eWlm, DestinationsAreTriedInOrderAndDeclinedRequestsStayWithTheWebServer) {
    ASSERT_TRUE(start({{"first", "c1"}, {"second", "c2"}},
                      [&] { return "/app " + at(0) + " " + at(1) + "\n/ decline\n"; }))
        << farm.startupErrors();
    farm.stopSim(0);  // refuses connections from now on
    for (int i = 0; i < 3; ++i) {
        auto reply = httpGet(farm.web.port, "/app/x?sim_cookie=0");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
        EXPECT_EQ(echoedServer(reply->body), "second") << reply->body;
    }
    auto declined = httpGet(farm.web.port, "/index.html");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status(), 200);
    EXPECT_EQ(declined->body, "<h1>index</h1>\n");
}

struct BusyCase {
    const char* name;
    bool secondBusy;
    int status;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class E2eWlmBusy : public E2eWlm, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(E2eWlmBusy, A503GivesWayToTheNextDestinationAndTheLastOneIsRelayed) {
    const BusyCase& c = GetParam();
    std::vector<SimServer> sims{{"first", "c1"}, {"second", "c2"}};
    sims[0].simArgs = {"--status", "503"};
    if (c.secondBusy) sims[1].simArgs = {"--status", "503"};
    ASSERT_TRUE(start(sims, [&] { return "/app " + at(0) + " " + at(1) + "\n"; })) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/busy?sim_cookie=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status);
    EXPECT_EQ(echoedServer(reply->body), "second") << reply->body;
}

INSTANTIATE_TEST_SUITE_P(Destinations, E2eWlmBusy,
                         ::testing::Values(BusyCase{"SecondAnswers", false, 200}, BusyCase{"BothBusy", true, 503}),
                         [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

TEST_F(E2eWlm, AKeptAliveConnectionToADestinationIsReused) {
    ASSERT_TRUE(start({{"only", "c1"}}, [&] { return "/app " + at(0) + "\n"; })) << farm.startupErrors();
    // Connections of the start-up checks may still be in TIME_WAIT: only
    // a new one would count.
    const int closedBefore = tcpStates(farm.simPorts[0], "06");
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm.web.port));
    for (int i = 0; i < 3; ++i) {
        auto reply = client.request("GET /app/again?sim_cookie=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(reply) << farm.pluginLogText();
        ASSERT_EQ(reply->status(), 200) << reply->body;
        EXPECT_EQ(echoedServer(reply->body), "only");
    }
    EXPECT_EQ(countLines(readFile(farm.simLog("only")), "/app/again"), 3u);
    // One connection to the destination served all three: no other was
    // opened (and closed, which would leave it in TIME_WAIT).
    EXPECT_EQ(tcpStates(farm.simPorts[0], "01"), 2) << "the pooled connection, seen from both ends";
    EXPECT_LE(tcpStates(farm.simPorts[0], "06"), closedBefore) << "no connection was opened and closed";
}

TEST_F(E2eWlm, ABadRulesFileLeavesTheRoutesInChargeWithItsLineInTheLog) {
    ASSERT_TRUE(start({{"alpha", "c1"}}, [] { return "# comment\n/app 127.0.0.1:99999\n"; })) << farm.startupErrors();
    auto reply = httpGet(farm.web.port, "/app/routed?sim_cookie=0");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(echoedServer(reply->body), "alpha") << "the configuration's own route";
    const std::string log = farm.pluginLogText() + farm.startupErrors();
    EXPECT_NE(log.find("wlm-rules.txt:2:"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to initialize the wlm library"), std::string::npos) << log;
}

}  // namespace
