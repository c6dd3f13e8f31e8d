// The plug-in's status page through ap13d: Prometheus text the reference
// parser reads, with the request counters the back ends counted; JSON;
// HTML a browser renders; and who may see it (StatusAllowFrom).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

// Serves both as the StatusPath in the configuration and as the path the tests request, so the two
// cannot drift apart.
const char STATUS[] = "/orvane-status";
// A backslash in a label value must be escaped in the exposition (the
// configuration reader takes no quotes inside a value).
const char ODD_GROUP[] = "farm\\east";

// With several child processes the requests of a test can be spread over them, while a single
// status page, answered by one child, must still report the totals of all.
FarmSettings threeChildren() {
    FarmSettings settings;
    settings.host.startServers = 3;
    settings.host.threadsPerChild = 2;
    return settings;
}

// Writes the given plug-in configuration before the web server starts, since the server reads it
// at start. The settings shape only the host part here. The result is false when the start fails,
// which one test below expects.
bool startWith(E2eFarm& farm, const FarmSettings& settings, const std::string& xml) {
    farm.writePluginConfig(xml);
    return farm.web.start(farm.hostSettings(settings));
}

// Attributes for probeConfigXml to place in the configuration. The space after the StatusPath
// value separates it from whatever follows in `more`.
std::string statusAttributes(const std::string& more = "") {
    return std::string("StatusPath=\"") + STATUS + "\" " + more;
}

// NAME -> (server -> value) of the samples of group `group`.
std::map<std::string, std::map<std::string, std::string>> samplesOf(const std::string& parsed,
                                                                    const std::string& group) {
    // Each input line holds four fields separated by tabs: sample name, group, server and value. A
    // line with fewer fields leaves the rest empty, and if a name and server occur twice in the
    // group, the later line wins.
    std::map<std::string, std::map<std::string, std::string>> samples;
    std::istringstream in(parsed);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, groupLabel, server, value;
        std::getline(fields, name, '\t');
        std::getline(fields, groupLabel, '\t');
        std::getline(fields, server, '\t');
        std::getline(fields, value, '\t');
        if (groupLabel == group) samples[name][server] = value;
    }
    return samples;
}

// Compares two independent counts of the same traffic: the plug-in's own counters, read back
// through the Prometheus parser, and the requests each back end saw. How the 21 requests divide
// between the servers is left open; only the sum is fixed.
TEST(E2eStatusPage, PrometheusOutputParsesAndCountsWhatTheBackEndsReceived) {
    CountingBackend alpha("alpha", 0), beta("beta", 0);
    ASSERT_TRUE(alpha.ok() && beta.ok());
    E2eFarm farm;
    const std::string xml =
        probeConfigXml({{ODD_GROUP, {{"alpha", alpha.port()}, {"beta", beta.port(), "LoadBalanceWeight=\"2\""}}}},
                       statusAttributes(), farm.pluginLog);
    ASSERT_TRUE(startWith(farm, threeChildren(), xml)) << farm.startupErrors();
    for (int i = 0; i < 21; ++i) {
        auto reply = httpGet(farm.web.port, "/app/p" + std::to_string(i));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status(), 200);
    }

    auto metrics = httpGet(farm.web.port, std::string(STATUS) + "?format=prometheus");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status(), 200);
    EXPECT_NE(metrics->header("Content-Type").find("version=0.0.4"), std::string::npos);
    EXPECT_NE(metrics->body.find("# TYPE orvane_server_requests_total counter"), std::string::npos);
    // The C++ literal stands for two backslashes in the page, the escaped form of the single one
    // in ODD_GROUP. The parser undoes the escaping, so the samples are looked up below by the
    // unescaped name.
    EXPECT_NE(metrics->body.find("group=\"farm\\\\east\""), std::string::npos) << metrics->body;

    const std::string file = farm.web.dir + "/metrics.txt";
    writeFile(file, metrics->body);
    std::string errors;
    auto parsed = runPythonSupport("prometheus_samples.py", {file}, &errors);
    ASSERT_TRUE(parsed) << errors << "\n" << metrics->body;
    auto samples = samplesOf(*parsed, ODD_GROUP);
    // A sample missing from the page yields an empty string from the map, which differs from any
    // count, so this comparison fails instead of passing unnoticed.
    EXPECT_EQ(samples["orvane_server_requests_total"]["alpha"], std::to_string(alpha.requests())) << *parsed;
    EXPECT_EQ(samples["orvane_server_requests_total"]["beta"], std::to_string(beta.requests())) << *parsed;
    // The page was requested before this check, so a sum of exactly 21 also shows that the status
    // request was not passed on to a back end and that no request was delivered twice.
    EXPECT_EQ(alpha.requests() + beta.requests(), 21);
    EXPECT_EQ(samples["orvane_server_up"]["alpha"], "1");
    EXPECT_EQ(samples["orvane_server_weight"]["beta"], "2");
    EXPECT_EQ(samples["orvane_server_failures_total"]["alpha"], "0");
    EXPECT_NE(samples["orvane_server_sent_bytes_total"]["alpha"], "0");
    EXPECT_NE(samples["orvane_server_received_bytes_total"]["beta"], "0");
}

TEST(E2eStatusPage, JsonNamesTheConfigurationAndEveryServer) {
    CountingBackend alpha("alpha", 0);
    ASSERT_TRUE(alpha.ok());
    E2eFarm farm;
    ASSERT_TRUE(
        startWith(farm, {}, probeConfigXml({{"farm", {{"alpha", alpha.port()}}}}, statusAttributes(), farm.pluginLog)))
        << farm.startupErrors();
    auto reply = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    const std::string file = farm.web.dir + "/status.json";
    writeFile(file, reply->body);
    std::string errors;
    // Python's own JSON reader does the parsing, so malformed output cannot pass as it might in a
    // text search. The script prints the configuration file's path on one line and the list of
    // server names on the next, in Python's notation: ['alpha'].
    auto checked =
        runCapturing({"python3", "-c",
                      "import json,sys; d=json.load(open(sys.argv[1])); "
                      "print(d['config']['file']); print([s['name'] for g in d['groups'] for s in g['servers']])",
                      file},
                     60, &errors);
    ASSERT_TRUE(checked) << errors << reply->body;
    EXPECT_EQ(*checked, farm.pluginCfg + "\n['alpha']\n");
    // A format the page does not know is refused with 400 instead of falling back to a default
    // format.
    auto unknown = httpGet(farm.web.port, std::string(STATUS) + "?format=xml");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status(), 400);
}

TEST(E2eStatusPage, WithoutStatusPathThePathIsNotThePluginsToAnswer) {
    CountingBackend alpha("alpha", 0);
    ASSERT_TRUE(alpha.ok());
    E2eFarm farm;
    ASSERT_TRUE(startWith(farm, {}, probeConfigXml({{"farm", {{"alpha", alpha.port()}}}}, "", farm.pluginLog)))
        << farm.startupErrors();
    auto reply = httpGet(farm.web.port, STATUS);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 404);
    // The 404 has to come from the web server itself: without StatusPath the plug-in neither
    // answers the path nor forwards it.
    EXPECT_EQ(alpha.requests(), 0);
}

struct AccessCase {
    const char* label;
    const char* allowFrom;  // the StatusAllowFrom attribute; null: none
    const char* source;     // the client's address
    int status;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.label; }

class E2eStatusAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(E2eStatusAccess, OnlyClientsInStatusAllowFromSeeThePage) {
    const AccessCase& c = GetParam();
    CountingBackend alpha("alpha", 0);
    ASSERT_TRUE(alpha.ok());
    E2eFarm farm;
    // A null allowFrom leaves the attribute out altogether, which tests the default; an empty
    // string would instead write an attribute with an empty value.
    const std::string allow = c.allowFrom ? std::string("StatusAllowFrom=\"") + c.allowFrom + "\"" : "";
    ASSERT_TRUE(startWith(
        farm, {}, probeConfigXml({{"farm", {{"alpha", alpha.port()}}}}, statusAttributes(allow), farm.pluginLog)))
        << farm.startupErrors();
    auto reply = getFrom(c.source, farm.web.port, STATUS);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // The log is checked in both directions: a refusal must leave this line with the path and the
    // client's address, and an admitted client must not cause one.
    const bool logged = farm.pluginLogText().find(std::string("status request for ") + STATUS + " from " + c.source +
                                                  " refused") != std::string::npos;
    EXPECT_EQ(logged, c.status == 403) << farm.pluginLogText();
    // The refusal must not reveal the names of the servers behind the plug-in.
    if (c.status == 403) {
        EXPECT_EQ(reply->body.find("alpha"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, E2eStatusAccess,
                         ::testing::Values(AccessCase{"default lets loopback in", nullptr, "127.0.0.2", 200},
                                           AccessCase{"listed address", "127.0.0.1 ::1", "127.0.0.1", 200},
                                           AccessCase{"address not listed", "127.0.0.1, ::1", "127.0.0.2", 403},
                                           AccessCase{"inside a range", "10.0.0.0/8 127.0.0.0/30", "127.0.0.2", 200},
                                           AccessCase{"outside a range", "127.0.0.0/31,::1/128", "127.0.0.2", 403},
                                           AccessCase{"IPv6 range only", "fd00::/8", "127.0.0.1", 403}),
                         ReadableName());

TEST(E2eStatusPage, AStatusAllowFromThatIsNoAddressFailsTheStartWithItsName) {
    CountingBackend alpha("alpha", 0);
    ASSERT_TRUE(alpha.ok());
    E2eFarm farm;
    EXPECT_FALSE(
        startWith(farm, {},
                  probeConfigXml({{"farm", {{"alpha", alpha.port()}}}},
                                 statusAttributes("StatusAllowFrom=\"127.0.0.1 localhost/33\""), farm.pluginLog)));
    const std::string said = farm.startupErrors() + farm.pluginLogText();
    EXPECT_NE(said.find("StatusAllowFrom: 'localhost/33' is neither an address"), std::string::npos) << said;
}

TEST(E2eStatusPage, ABrowserRendersTheHtmlTableOfServers) {
    CountingBackend alpha("alpha", 0);
    SilentListener dead;
    ASSERT_TRUE(alpha.ok() && dead.ok());
    E2eFarm farm;
    // One server answers and the other has to be marked down by the requests below. The long
    // RetryInterval keeps it from being tried again, and so from changing state, before the
    // browser has loaded the page twice.
    const std::string xml = probeConfigXml(
        {{"farm", {{"alpha", alpha.port()}, {"dead", dead.port(), "ServerIOTimeout=\"-1\""}}, "RetryInterval=\"600\""}},
        statusAttributes(), farm.pluginLog);
    ASSERT_TRUE(startWith(farm, {}, xml)) << farm.startupErrors();
    // These requests give the plug-in a chance to find the dead server. Just an answer is
    // required, whatever its status.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(httpGet(farm.web.port, "/app/h" + std::to_string(i)));

    const std::string url = "http://127.0.0.1:" + std::to_string(farm.web.port) + STATUS;
    const std::string png = farm.web.dir + "/status.png";
    // Options shared by both browser runs. The profile lies in the test's own directory, apart
    // from any other browser's, and Chromium refuses to run as root without --no-sandbox. The
    // window size must agree with the picture size checked below.
    const std::vector<std::string> browser{"chromium",
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--user-data-dir=" + farm.web.dir + "/chromium",
                                           "--window-size=1200,800"};
    std::vector<std::string> shoot = browser;
    shoot.push_back("--screenshot=" + png);
    shoot.push_back(url);
    std::string errors;
    ASSERT_TRUE(runCapturing(shoot, 120, &errors)) << errors;
    auto picture = runPythonSupport("png_check.py", {png}, &errors);
    ASSERT_TRUE(picture) << "the screenshot is missing or blank: " << errors;
    EXPECT_EQ(picture->substr(0, 8), "1200x800") << *picture;

    // A second run loads the page again and prints the document as the browser parsed it, so the
    // searches below see the resulting elements and not the raw bytes sent.
    std::vector<std::string> dump = browser;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    auto dom = runCapturing(dump, 120, &errors);
    ASSERT_TRUE(dom) << errors;
    EXPECT_NE(dom->find("<table id=\"servers\">"), std::string::npos) << *dom;
    EXPECT_NE(dom->find("data-server=\"alpha\""), std::string::npos) << *dom;
    // The whole tag is matched, so the class, the group and the order of the attributes all matter
    // here, and the down state is tied to this very server.
    EXPECT_NE(dom->find("<tr class=\"server down\" data-group=\"farm\" data-server=\"dead\">"), std::string::npos)
        << *dom;
}

}  // namespace
