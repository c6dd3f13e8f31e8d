// A restart that finds plugin-cfg.xml broken (half written, say) keeps the
// web server up with the configuration it had, says so in the log, and the
// next good file is taken up by the plug-in's reload as usual.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e_farm.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;

namespace {

struct RestartCase {
    const char* name;
    int signal;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class E2eRestartWithBrokenConfig : public ::testing::TestWithParam<RestartCase> {};

TEST_P(E2eRestartWithBrokenConfig, KeepsServingWithThePreviousConfiguration) {
    E2eFarm farm;
    FarmSettings settings;
    settings.refreshInterval = 0;
    ASSERT_TRUE(farm.start(settings)) << farm.startupErrors();
    auto before = httpGet(farm.web.port, "/app/before?sim_cookie=0");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status(), 200);

    farm.writePluginConfig("<?xml version=\"1.0\"?>\n<Config>\n  <ServerGroup Name=\"half");
    farm.web.process.signal(GetParam().signal);
    ASSERT_TRUE(waitForFileLines(farm.web.errorLog, "Initializing the Orvane Plugin", 2, 20000))
        << farm.startupErrors();
    ASSERT_TRUE(waitForFileLines(farm.web.errorLog, "resuming normal operations", 2, 20000)) << farm.startupErrors();
    EXPECT_EQ(farm.web.process.waitExit(500), -1) << "the web server stopped:\n" << farm.startupErrors();
    EXPECT_NE(farm.pluginLogText().find("could not be read again; serving with the previous one"), std::string::npos)
        << farm.pluginLogText();
    auto during = httpGet(farm.web.port, "/app/during?sim_cookie=0");
    ASSERT_TRUE(during) << farm.startupErrors();
    EXPECT_EQ(during->status(), 200);
    EXPECT_FALSE(echoedServer(during->body).empty()) << during->body;

    // The file is mended: the plug-in's own reload takes it up.
    farm.writePluginConfig(farm.pluginConfigXml(settings));
    auto after = httpGet(farm.web.port, "/app/after?sim_cookie=0");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), 200);
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eRestartWithBrokenConfig,
                         ::testing::Values(RestartCase{"Graceful", SIGUSR1}, RestartCase{"Hangup", SIGHUP}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
