// ESI through ap13d and the real plug-in: pages without Surrogate-Control
// relayed as before, pages assembled from their fragments, fragments cached
// and invalidated by the application server's invalidation servlet, and the
// error page of a page that cannot be assembled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e_farm.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;

namespace {

// Tests the condition before looking at the clock, so something already true succeeds at once. It
// polls every 20 ms and gives up with false after timeoutMs; the steady clock keeps changes of the
// system time out of it.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Four bytes, highest first, as eight hex digits: 7 becomes 00000007. The ninth character of the
// buffer holds the terminator.
std::string hexInt(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}
// A two-byte length followed by the bytes themselves, all in hex: "stock" becomes 0005 and then
// 73746f636b. Four digits hold lengths up to 65535.
std::string hexText(const std::string& value) {
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(value.size()));
    std::string out = length;
    // The unsigned type matters: a negative char would be widened to ffffff80 and the like, and
    // two digits of that would be the wrong ones.
    for (unsigned char c : value) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", c);
        out += byte;
    }
    return out;
}

class E2eEsi : public ::testing::Test {
protected:
    // One back end serving the files of esiDir, and the plug-in with the
    // given ESI properties.
    void startSite(const std::string& properties = "") {
        // The directory exists before the back end gets it as an argument; the tests add their
        // pages later, while everything is already running.
        esiDir = farm.web.dir + "/esi";
        std::filesystem::create_directories(esiDir + "/app");
        settings.sims = {SimServer("alpha", "c1")};
        // Setting E2E_ESI_TRACE in the environment raises the plug-in's log level for a test run
        // without a rebuild.
        settings.logLevel = std::getenv("E2E_ESI_TRACE") ? "Trace" : "Warn";
        settings.sims[0].simArgs = {"--esi-dir", esiDir};
        ASSERT_TRUE(farm.startSims(settings.sims));
        std::string xml = farm.pluginConfigXml(settings);
        // The properties go in front of the closing tag and so become direct children of Config.
        xml.insert(xml.rfind("</Config>"), properties);
        farm.writePluginConfig(xml);
        ASSERT_TRUE(farm.web.start(farm.hostSettings(settings))) << farm.startupErrors();
    }
    // The Surrogate-Control value lies beside the page in a file with the suffix .control. Without
    // a control value no such file is written, and the page is a plain one for the plug-in.
    void page(const std::string& path, const std::string& body, const std::string& control = "") {
        writeFile(esiDir + path, body);
        if (!control.empty()) writeFile(esiDir + path + ".control", control);
    }
    // What the back end says to a control request.
    std::string control(const std::string& request) {
        // Goes straight to the back end's own port, past ap13d, so these requests touch neither
        // the plug-in nor its cache.
        auto reply = httpGet(farm.simPorts.at(0), request);
        return reply ? reply->body : "";
    }
    // How often the back end itself served a path. A count that stays the same while pages are
    // fetched means that the fragment came from the cache.
    int servedCount(const std::string& path) { return std::atoi(control("/_sim/esi/count?path=" + path).c_str()); }

    E2eFarm farm;
    FarmSettings settings;
    std::string esiDir;
};

const char parse[] = "content=\"ESI/1.0\"";
// The fragment stays valid for 300 seconds, longer than a test should take, so a second fetch
// means that it was dropped and not that it expired. The depid is the name used later to
// invalidate it.
const char parseAndCache[] = "content=\"ESI/1.0\", cacheid=\"URL\", max-age=300, depid=\"stock\"";
const char monitorOn[] = "  <Property Name=\"esiInvalidationMonitor\" Value=\"true\"/>\n";

TEST_F(E2eEsi, PageWithoutSurrogateControlIsRelayedAsBeforeAndOffersTheCapability) {
    startSite();
    auto reply = httpGet(farm.web.port, "/app/echo?sim_size=200000");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 200);
    // The body holds the echo besides the requested 200000 bytes, so only a lower limit is
    // checked.
    EXPECT_GE(reply->body.size(), 200000u);
    EXPECT_EQ(echoedHeader(reply->body, "Surrogate-Capability"), "OV-ESI=\"ESI/1.0+\"");
}

TEST_F(E2eEsi, PageIsAssembledFromItsFragmentsAndTheFragmentIsCached) {
    startSite();
    page("/app/page", "<html><esi:include src=\"/app/frag\"/>|<esi:include src=\"/app/other\"/></html>", parse);
    page("/app/frag", "FRAG", parseAndCache);
    page("/app/other", "OTHER");
    // The second round shows the difference: /app/frag may be cached and is fetched once, while
    // /app/other has no control value and is fetched for each page.
    for (int i = 0; i < 2; ++i) {
        auto reply = httpGet(farm.web.port, "/app/page");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
        EXPECT_EQ(reply->body, "<html>FRAG|OTHER</html>");
        // The length must be that of the assembled text, here 23 bytes, and not that of the
        // template with its include tags.
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
        // The header is meant for the plug-in and must not reach the client.
        EXPECT_EQ(reply->header("Surrogate-Control"), "");
    }
    EXPECT_EQ(servedCount("/app/frag"), 1);
    EXPECT_EQ(servedCount("/app/other"), 2);
}

TEST_F(E2eEsi, PageThatCannotBeAssembledGetsTheErrorPageAndIsLogged) {
    startSite();
    // The back end answers unknown paths with its echo (200), so the failure
    // comes from a fragment that is not ESI-clean: an unsupported element.
    page("/app/broken2", "before<esi:include src=\"/app/bad\"/>after", parse);
    // The control value makes the plug-in parse the fragment; only then does the unsupported
    // element count as an error.
    page("/app/bad", "<esi:remove>x</esi:remove>", parse);
    auto reply = httpGet(farm.web.port, "/app/broken2");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 500);
    EXPECT_EQ(reply->body.find("before"), std::string::npos) << "no part of the page";
    EXPECT_NE(farm.pluginLogText().find("failed to assemble '/app/broken2': include '/app/bad' failed"),
              std::string::npos)
        << farm.pluginLogText();
}

TEST_F(E2eEsi, InvalidationServletDropsFragmentsByIdAndReportsStatistics) {
    startSite(monitorOn);
    page("/app/page", "[<esi:include src=\"/app/frag\"/>]", parse);
    page("/app/frag", "FRAG", parseAndCache);
    ASSERT_TRUE(httpGet(farm.web.port, "/app/page")) << farm.pluginLogText();
    // The monitor connection is set up apart from the page request, so the test waits until the
    // back end counts it before sending messages over it.
    ASSERT_TRUE(waitFor([&] { return control("/_sim/esi/monitors") == "1"; })) << farm.pluginLogText();
    ASSERT_TRUE(httpGet(farm.web.port, "/app/page"));
    // Still one fetch after two pages, so the fragment was cached before the invalidation and the
    // later count of 2 has a clear cause.
    EXPECT_EQ(servedCount("/app/frag"), 1);

    // Gather hits and misses: 2, 7, hits, 9, misses, 6.
    const std::string gathered = control("/_sim/esi/send?msg=" + hexInt(2) + hexInt(0x80 | 0x200) + "&reply=24");
    // The reply of 24 bytes is six integers of eight hex digits each. Offsets 0, 8, 24 and 40 hold
    // the fixed ones; the counts at 16 and 32 are not compared.
    EXPECT_EQ(gathered.substr(0, 16), hexInt(2) + hexInt(7));
    EXPECT_EQ(gathered.substr(24, 8), hexInt(9));
    EXPECT_EQ(gathered.substr(40, 8), hexInt(6));

    // Invalidate "stock", then a get-PID to know it was done.
    const std::string pid = control("/_sim/esi/send?msg=" + hexInt(5) + hexText("stock") + hexInt(1) + "&reply=4");
    // The process id differs from run to run, so only its size is checked: four bytes are eight
    // hex digits. Its arrival shows that the invalidation sent before it has been handled.
    EXPECT_EQ(pid.size(), 8u) << farm.pluginLogText();
    ASSERT_TRUE(httpGet(farm.web.port, "/app/page"));
    EXPECT_EQ(servedCount("/app/frag"), 2);
}

TEST_F(E2eEsi, LostServletEmptiesTheCacheAndTheNextPageReconnects) {
    startSite(monitorOn);
    page("/app/page", "[<esi:include src=\"/app/frag\"/>]", parse);
    page("/app/frag", "FRAG", parseAndCache);
    ASSERT_TRUE(httpGet(farm.web.port, "/app/page")) << farm.pluginLogText();
    ASSERT_TRUE(waitFor([&] { return control("/_sim/esi/monitors") == "1"; })) << farm.pluginLogText();
    control("/_sim/esi/close");
    ASSERT_TRUE(waitFor([&] { return control("/_sim/esi/monitors") == "0"; }));
    // The back end counts the connection as closed before the plug-in need have noticed. A page
    // requested in that gap could still use the cached fragment, so the test waits for the log
    // line about the cache.
    ASSERT_TRUE(waitFor([&] {
        return farm.pluginLogText().find("ESI: esiMonitorRun: Invalidating cache for farm_alpha.") != std::string::npos;
    })) << farm.pluginLogText();
    ASSERT_TRUE(httpGet(farm.web.port, "/app/page"));
    EXPECT_EQ(servedCount("/app/frag"), 2);
    // No one but the page request above prompts the plug-in, so a new monitor shows that the
    // request brought the connection back.
    EXPECT_TRUE(waitFor([&] { return control("/_sim/esi/monitors") == "1"; }));
}

}  // namespace
