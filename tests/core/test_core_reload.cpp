// Configuration reload through requests: the file is looked at once per
// refresh interval, a changed file is loaded by the first request that
// notices it, a broken one is reported once, and a configuration lives as
// long as a request holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core_config.h"
#include "log_capture.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_request.h"
#include "ov_result.h"
#include "test_host.h"

namespace {

std::string configWithRoute(const std::string& uri, int refresh) {
    return "<Config RefreshInterval=\"" + std::to_string(refresh) +
           "\">"
           "<UriGroup Name=\"u\"><Uri Name=\"" +
           uri + "\"/></UriGroup>" + serverGroupXml("g", {9001}) + "<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>";
}

// Asks for the early routing decision and does not run the handler. The time travels in the
// request, so a test crosses a refresh interval by passing a larger number instead of sleeping.
int routeAt(const std::string& uri, int64_t time) {
    BrowserRequest b;
    b.uri = uri;
    b.time = time;
    return TestHost::shouldHandle(b);
}

class CoreReload : public ::testing::Test {
protected:
    CoreConfig file;
    LogCapture capture{LOG_DEBUG};
    const int64_t start = 2000000000;
};

// The first look at start puts the next one at start + 10. The request at start + 5 therefore
// still sees the old routes, while the one at start + 11 loads the file and is itself answered
// from the new ones.
TEST_F(CoreReload, ChangedFileIsPickedUpAfterTheRefreshInterval) {
    ASSERT_EQ(file.init(configWithRoute("/a/*", 10)), OV_OK);
    EXPECT_EQ(routeAt("/a/x", start), OV_OK);  // first look: sets the next stat time
    file.write(configWithRoute("/b/*", 10));
    EXPECT_EQ(routeAt("/b/x", start + 5), OV_NOT_HANDLED);  // inside the interval: not looked at
    EXPECT_EQ(capture.count("Config was successfully reloaded"), 0);
    EXPECT_EQ(routeAt("/b/x", start + 11), OV_OK);
    EXPECT_EQ(capture.count("ov_common: orvaneShouldHandleRequest: Config was successfully reloaded"), 1);
    // The old route has to be gone: a reload replaces the whole configuration and does not merge
    // the new routes into it.
    EXPECT_EQ(routeAt("/a/x", start + 12), OV_NOT_HANDLED);
}

TEST_F(CoreReload, BrokenFileIsReportedOnceAndTheOldConfigurationServes) {
    ASSERT_EQ(file.init(configWithRoute("/a/*", 0)), OV_OK);
    file.write("<Config><UriGroup Name=\"u\">");  // truncated
    // Drops what the successful start logged, so the counts below cover the three requests alone.
    capture.clear();
    // With interval 0 and a second between requests, each of the three may look at the file again.
    // The broken version must neither displace the working routes nor be reported a second and
    // third time.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(routeAt("/a/x", start + i), OV_OK);
    EXPECT_EQ(capture.count("Config reloading FAILED; using old config"), 1);
    EXPECT_EQ(capture.count("ov_common: orvaneUpdateConfig: Failed parsing plugin config file:"), 1);
    // The next change is picked up.
    file.write(configWithRoute("/c/*", 0));
    EXPECT_EQ(routeAt("/c/x", start + 10), OV_OK);
    EXPECT_EQ(routeAt("/a/x", start + 11), OV_NOT_HANDLED);
}

// The times reach 100000 seconds past the start, so a long interval mistaken for "never" would
// have to exceed that to go unnoticed.
TEST_F(CoreReload, RefreshMinusOneNeverLooksAgain) {
    ASSERT_EQ(file.init(configWithRoute("/a/*", -1)), OV_OK);
    file.write(configWithRoute("/b/*", -1));
    for (int64_t t : {start, start + 1000, start + 100000}) {
        EXPECT_EQ(routeAt("/a/x", t), OV_OK);
        EXPECT_EQ(routeAt("/b/x", t), OV_NOT_HANDLED);
    }
    EXPECT_TRUE(capture.contains("ov_common:orvaneCheckConfig: Config refresh disabled"));
    EXPECT_FALSE(capture.contains("Latest config time"));
}

// A handler that parks the request until the test lets it go.
std::promise<Config*>* entered = nullptr;
// The request handler is a plain function pointer and cannot capture anything, so the test passes
// its promise and future through these two globals. They point at locals of the test and must be
// set before the request starts.
std::shared_future<void>* release = nullptr;

int pausingHandler(OVRequest* request) {
    // A promise accepts one value, so this handler can serve a single request per test. The reload
    // in between goes through routeAt, which does not come here.
    entered->set_value(request->config);
    release->wait();
    // Still usable: the configuration is dead but alive.
    EXPECT_EQ(configIsDead(request->config), 1);
    // The one reference left is this request's own; the request that reloaded has already given up
    // its hold.
    EXPECT_EQ(configGetReferenceCount(request->config), 1);
    ListElement* iter = nullptr;
    EXPECT_NE(configGetFirstRoute(request->config, &iter), nullptr);
    return OV_OK;
}

TEST_F(CoreReload, ARequestKeepsItsConfigurationUntilItEnds) {
    ASSERT_EQ(file.init(configWithRoute("/a/*", 0)), OV_OK);
    requestHandler = pausingHandler;
    std::promise<Config*> enteredPromise;
    std::promise<void> releasePromise;
    std::shared_future<void> releaseFuture = releasePromise.get_future().share();
    entered = &enteredPromise;
    release = &releaseFuture;

    // The async policy is required. A deferred task would not start before slow.get(), and the
    // wait for the handler below would never end.
    std::future<int> slow = std::async(std::launch::async, [this] {
        BrowserRequest b;
        b.uri = "/a/slow";
        b.time = start;
        BrowserAnswer answer;
        return TestHost::handle(b, answer);
    });
    // Blocks until the handler is inside the request, which guarantees that the file changes while
    // the old configuration is in use.
    Config* held = enteredPromise.get_future().get();

    // Another request notices the change and reloads meanwhile.
    file.write(configWithRoute("/b/*", 0));
    EXPECT_EQ(routeAt("/b/x", start + 1), OV_OK);
    EXPECT_NE(ovConfig.load(), held);
    EXPECT_FALSE(capture.contains("ov_common: orvaneReleaseConfig: Destroying config"));

    // Lets the handler go on to its checks. slow.get() then waits for the whole request, so the
    // log is complete when the destruction is counted.
    releasePromise.set_value();
    EXPECT_EQ(slow.get(), OV_OK);
    EXPECT_EQ(capture.count("ov_common: orvaneReleaseConfig: Destroying config"), 1);
    // Being the current configuration does not count as a reference, so with no request under way
    // the count is 0.
    EXPECT_EQ(configGetReferenceCount(ovConfig), 0);
    // The handler is a process-wide global; later tests need the real one back.
    requestHandler = orvaneRequestHandler;
}

TEST(CoreInit, ReportsMissingAndBrokenFiles) {
    LogCapture capture{LOG_ERROR};
    EXPECT_EQ(orvaneInit(nullptr), OV_NO_SERVER);
    OrvaneInitArgs missing{"/no/such/plugin-cfg.xml", "test"};
    EXPECT_EQ(orvaneInit(&missing), OV_FAILED);
    EXPECT_TRUE(
        capture.contains("ov_common: orvaneUpdateConfig: Failed to stat plugin config file: /no/such/plugin-cfg.xml"));
    CoreConfig file;
    EXPECT_EQ(file.init("<Config><Route ServerGroup=\"nowhere\"/></Config>"), 4);
    EXPECT_TRUE(capture.contains("ov_common: orvaneInit: Failed to load the config file"));
}

TEST(CoreInit, DefaultFileNameFromTheEnvironment) {
    LogCapture capture{LOG_ERROR};
    CoreConfig file;
    file.write("<Config/>");
    char buffer[512];
    setenv("ORV_PLUGIN_CONFIG_FILE", file.path().c_str(), 1);
    EXPECT_EQ(orvaneGetConfigFilename(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), file.path());
    // Exactly fitting, and one byte short.
    EXPECT_EQ(orvaneGetConfigFilename(buffer, file.path().size() + 1), 1);
    // The terminating zero needs room too: a path of 20 characters fits a buffer of 21 and is
    // refused for one of 20.
    EXPECT_EQ(orvaneGetConfigFilename(buffer, file.path().size()), 0);
    EXPECT_TRUE(capture.contains("ov_common: orvaneGetConfigFilename: Config file path too long"));
    unsetenv("ORV_PLUGIN_CONFIG_FILE");
    // With the file variable unset, the name is built from this directory instead, and the file
    // must exist to be accepted.
    setenv("ORV_HOME", "/nonexistent-home", 1);
    EXPECT_EQ(orvaneGetConfigFilename(buffer, sizeof buffer), 0);
    EXPECT_TRUE(
        capture.contains("ov_common: orvaneInit: Failed to stat file /nonexistent-home/config/cells/plugin-cfg.xml. "));
    // The buffer held a path from the calls above, so an empty string here shows that failure
    // clears it.
    EXPECT_EQ(buffer[0], '\0');
    unsetenv("ORV_HOME");
}

}  // namespace
