// Draining servers through ap13d: a server with Drain="true" keeps the
// sessions bound to it while new requests go to the others; the status
// page's POST sets and clears the drain for every child (shared state) or
// for the answering one (SharedState="false"), only from StatusAllowFrom;
// the page shows the drain and the time since the last affinity request;
// a group whose every server drains answers as when no server is up.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

// Used for the StatusPath attribute as well as for the requests, so the two cannot drift apart.
const char STATUS[] = "/orvane-status";
// The clone id c2 after the colon is beta's, which binds the request to beta.
const char SESSION_ON_BETA[] = "Cookie: JSESSIONID=0000abc:c2\r\n";

// ap13d with `count` one-thread children, so that connections held open at
// once are served by different children.
FarmSettings children(int count) {
    // With one thread a child is busy as long as its connection stays open, so the next connection
    // has to go to another child. The long KeepAliveTimeout keeps an idle connection, and with it
    // the child, in place while the test talks to the others.
    FarmSettings settings;
    settings.host.startServers = count;
    settings.host.threadsPerChild = 1;
    settings.host.extra = "KeepAliveTimeout 120\n";
    settings.logLevel = "Warn";
    return settings;
}

// The farm's configuration (session affinity on JSESSIONID) with the
// status page and these Config attributes.
bool startFarm(E2eFarm& farm, const FarmSettings& settings, const std::string& configAttributes = "") {
    // The back ends come up first, then the configuration is written, and the web server starts
    // last so that it finds the finished file.
    if (!farm.startSims(settings.sims)) return false;
    std::string xml = farm.pluginConfigXml(settings);
    // Replaces the eight characters of the opening tag, space included, and leaves the attributes
    // that follow untouched. The generated XML must therefore contain Config with at least one
    // attribute; if the tag is not found, replace throws.
    xml.replace(
        xml.find("<Config "), 8,
        std::string("<Config StatusPath=\"") + STATUS + "\" StatusAllowFrom=\"127.0.0.1\" " + configAttributes + " ");
    farm.writePluginConfig(xml);
    return farm.web.start(farm.hostSettings(settings));
}

// HTTP/1.1 keeps the connection open by default, so a client can send several of these to the same
// child. Extra headers must each end in CRLF, because the blank line follows directly.
std::string get(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// The order travels in the query string; Content-Length: 0 tells the server that no body follows.
std::string post(const std::string& query) {
    return std::string("POST ") + STATUS + "?" + query + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
}

// Who answered `count` requests on new connections.
std::map<std::string, int> servedBy(int port, int count, const std::string& headers = "") {
    // A missing reply or a status other than 200 is counted under "-". Comparing the whole map
    // therefore also proves that no request failed.
    std::map<std::string, int> by;
    for (int i = 0; i < count; ++i) {
        auto reply = httpGet(port, "/app/n" + std::to_string(i), headers);
        by[reply && reply->status() == 200 ? echoedServer(reply->body) : "-"]++;
    }
    return by;
}

// One request from a chosen loopback address; its status, or 0.
int statusFrom(const std::string& source, int port, const std::string& request) {
    // The source address is what StatusAllowFrom judges, hence a socket of its own. A failed
    // connection, a short send, a timeout and a reply that is too short all give 0, which matches
    // no expected status.
    const int fd = connectFrom(source, port);
    if (fd < 0) return 0;
    int status = 0;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char head[64] = {};
        // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before offset 12, so more than
        // 12 bytes mean that it has arrived whole. The buffer is zeroed and one byte is held back,
        // so atoi finds an end.
        if (poll(&p, 1, 10000) > 0 && recv(fd, head, sizeof head - 1, 0) > 12) status = std::atoi(head + 9);
    }
    close(fd);
    return status;
}

// An empty format leaves out the query and fetches the HTML page. Failures come back as "", so the
// checks on the content fail and print an empty page.
std::string statusPage(int port, const std::string& format) {
    auto reply = httpGet(port, std::string(STATUS) + (format.empty() ? "" : "?format=" + format));
    return reply && reply->status() == 200 ? reply->body : "";
}

TEST(E2eDrain, DrainAttributeKeepsSessionsAndSendsNewRequestsElsewhere) {
    E2eFarm farm;
    FarmSettings settings = children(3);
    // Only beta carries the attribute, so the drain comes from the configuration file here and not
    // from a POST.
    settings.sims = {{"alpha", "c1"}, {"beta", "c2", 1, "Drain=\"true\""}};
    ASSERT_TRUE(startFarm(farm, settings)) << farm.startupErrors();

    const auto before = statusPage(farm.web.port, "json");
    EXPECT_EQ(jsonServerField(before, "beta", "draining"), "true") << before;
    // Before the first session request there is no time to report, and the field is null rather
    // than 0.
    EXPECT_EQ(jsonServerField(before, "beta", "lastAffinitySeconds"), "null") << before;

    // All twenty requests without a session must go to alpha; a single one at beta, or a failed
    // one, adds a second key to the map and breaks the comparison.
    EXPECT_EQ(servedBy(farm.web.port, 20), (std::map<std::string, int>{{"alpha", 20}}));
    EXPECT_EQ(servedBy(farm.web.port, 6, SESSION_ON_BETA), (std::map<std::string, int>{{"beta", 6}}));

    const auto json = statusPage(farm.web.port, "json");
    EXPECT_EQ(jsonServerField(json, "beta", "draining"), "true") << json;
    EXPECT_EQ(jsonServerField(json, "alpha", "draining"), "false") << json;
    // The six session requests came on separate connections and may have reached different
    // children; the page must still count them all, whichever child answers.
    EXPECT_EQ(jsonServerField(json, "beta", "affinityRequests"), "6") << json;
    const std::string ago = jsonServerField(json, "beta", "lastAffinitySeconds");
    // stol throws on text that is not a number, so null has to stop the test before the
    // conversion.
    ASSERT_NE(ago, "null") << json;
    EXPECT_GE(std::stol(ago), 0);
    // Alpha served twenty requests, but none with a session, so its affinity time must still be
    // null.
    EXPECT_EQ(jsonServerField(json, "alpha", "lastAffinitySeconds"), "null") << json;

    const auto metrics = statusPage(farm.web.port, "prometheus");
    EXPECT_NE(metrics.find("# TYPE orvane_server_draining gauge\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("orvane_server_draining{group=\"farm\",server=\"beta\",clone=\"c2\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("orvane_server_draining{group=\"farm\",server=\"alpha\",clone=\"c1\"} 0\n"),
              std::string::npos)
        << metrics;
    // The seconds depend on how fast the test runs, so the match ends at the space before the
    // value.
    EXPECT_NE(metrics.find("orvane_server_last_affinity_seconds{group=\"farm\",server=\"beta\",clone=\"c2\"} "),
              std::string::npos)
        << metrics;
    // A gauge cannot say null, so the sample is left out altogether; the search stops after the
    // server name to catch it with any clone label.
    EXPECT_EQ(metrics.find("orvane_server_last_affinity_seconds{group=\"farm\",server=\"alpha\""), std::string::npos)
        << "no sample for a server without affinity requests\n"
        << metrics;
    // The searches above look at single lines; the support script gets the complete output as a
    // file.
    const std::string file = farm.web.dir + "/metrics.txt";
    writeFile(file, metrics);
    std::string errors;
    EXPECT_TRUE(runPythonSupport("prometheus_samples.py", {file}, &errors)) << errors;

    const auto html = statusPage(farm.web.port, "");
    EXPECT_NE(html.find("<th>Drain</th><th>Last affinity</th>"), std::string::npos) << html;
    EXPECT_NE(html.find("<td class=\"draining\">draining</td>"), std::string::npos) << html;
}

// The sharedState text goes into the configuration as it stands and also selects the expectations,
// so it must be exactly true or false.
struct SharingCase {
    const char* label;
    const char* sharedState;
};
void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.label; }

class E2eDrainOrder : public ::testing::TestWithParam<SharingCase> {};

// Gives the drain order to one child and asks each child separately whether it follows. With
// shared state all three must stop sending new requests to alpha; without it only the child that
// took the order does.
TEST_P(E2eDrainOrder, PostedDrainHoldsForEveryChildOnlyWithSharedState) {
    const bool shared = std::string(GetParam().sharedState) == "true";
    E2eFarm farm;
    FarmSettings settings = children(3);
    ASSERT_TRUE(startFarm(farm, settings, std::string("SharedState=\"") + GetParam().sharedState + "\""))
        << farm.startupErrors();

    // One connection to each child, told apart by the process that answers.
    RawHttpClient clients[3];
    std::set<long> pids;
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(farm.web.port));
        auto page = client.request(get(std::string(STATUS) + "?format=json"));
        ASSERT_TRUE(page);
        pids.insert(jsonPid(page->body));
    }
    // If two connections shared a child, the counts below would say nothing about the spread of
    // the order, so the test stops here.
    ASSERT_EQ(pids.size(), 3u) << "the three connections are not served by three children";

    auto drained = clients[0].request(post("drain=farm/alpha"));
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->status(), 200) << drained->body;
    // The reply must state how far the order reaches, because without shared state the sender has
    // changed one process only.
    EXPECT_EQ(drained->body, shared ? "farm/alpha drains (every process)\n"
                                    : "farm/alpha drains (this process only: no shared state)\n");
    EXPECT_NE(farm.pluginLogText().find("ov_status_page: farm/alpha drains"), std::string::npos)
        << farm.pluginLogText();

    // Sends four requests over one open connection, so the same child answers them all, and counts
    // those that alpha served.
    auto alphaAnswers = [&](RawHttpClient& client, const std::string& headers = "") {
        int count = 0;
        for (int i = 0; i < 4; ++i) {
            auto reply = client.request(get("/app/r" + std::to_string(i), headers));
            EXPECT_TRUE(reply && reply->status() == 200);
            if (reply && echoedServer(reply->body) == "alpha") ++count;
        }
        return count;
    };
    EXPECT_EQ(alphaAnswers(clients[0]), 0) << "the child that took the order";
    // A child that has not heard of the drain alternates between two servers. Four requests then
    // give alpha exactly two, wherever the cycle stands when they begin.
    EXPECT_EQ(alphaAnswers(clients[1]), shared ? 0 : 2);
    EXPECT_EQ(alphaAnswers(clients[2]), shared ? 0 : 2);
    // Its sessions still reach it, in every child.
    for (auto& client : clients) EXPECT_EQ(alphaAnswers(client, "Cookie: JSESSIONID=0000abc:c1\r\n"), 4);

    // Undrained from the child that did not drain it.
    auto undrained = clients[shared ? 2 : 0].request(post("undrain=farm/alpha"));
    ASSERT_TRUE(undrained);
    EXPECT_EQ(undrained->status(), 200) << undrained->body;
    EXPECT_NE(undrained->body.find("farm/alpha no longer drains"), std::string::npos) << undrained->body;
    // Child 0 alternates again. With shared state the order to undrain went to child 2, so this
    // also shows that clearing reaches the other processes; without it child 0 had to be told
    // itself.
    EXPECT_EQ(alphaAnswers(clients[0]), 2);
}

INSTANTIATE_TEST_SUITE_P(Sharing, E2eDrainOrder,
                         ::testing::Values(SharingCase{"shared state", "true"}, SharingCase{"per process", "false"}),
                         ReadableName());

TEST(E2eDrain, PostFromAnAddressNotAllowedIsRefusedAndChangesNothing) {
    E2eFarm farm;
    ASSERT_TRUE(startFarm(farm, children(2))) << farm.startupErrors();
    EXPECT_EQ(statusFrom("127.0.0.2", farm.web.port, post("drain=farm/alpha")), 403);
    EXPECT_NE(farm.pluginLogText().find("status request for /orvane-status from 127.0.0.2 refused"), std::string::npos)
        << farm.pluginLogText();
    EXPECT_EQ(jsonServerField(statusPage(farm.web.port, "json"), "alpha", "draining"), "false");
    // Only some share for alpha is required: the requests may be split between two children, each
    // with its own place in the cycle, so the exact number is open.
    EXPECT_GT(servedBy(farm.web.port, 6)["alpha"], 0);
    // The very same order succeeds from the permitted address, which shows that the address and
    // not the form caused the 403.
    EXPECT_EQ(statusFrom("127.0.0.1", farm.web.port, post("drain=farm/alpha")), 200);
}

// A query string and the status it must get. Every case with 200 has to drain farm/alpha, because
// the test derives the expected state from the status.
struct OrderCase {
    const char* label;
    const char* query;
    int status;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class E2eDrainOrderForm : public ::testing::TestWithParam<OrderCase> {};

TEST_P(E2eDrainOrderForm, AnswersEachOrderByItsForm) {
    const OrderCase& c = GetParam();
    E2eFarm farm;
    ASSERT_TRUE(startFarm(farm, children(1))) << farm.startupErrors();
    RawHttpClient client;
    ASSERT_TRUE(client.connect(farm.web.port));
    auto reply = client.request(post(c.query));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status) << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    const std::string json = statusPage(farm.web.port, "json");
    // An order that is answered with 400 or 404 must leave no trace, even if a valid
    // drain=farm/alpha stands in it next to something else.
    EXPECT_EQ(jsonServerField(json, "alpha", "draining"), c.status == 200 ? "true" : "false") << json;
    EXPECT_EQ(jsonServerField(json, "beta", "draining"), "false") << json;
}

// A malformed query gets 400, a well-formed one that names an unknown group or server gets 404.
// %2F decodes to a slash and equals the first case, while %2/ is no escape because the slash is
// not a hex digit.
INSTANTIATE_TEST_SUITE_P(Orders, E2eDrainOrderForm,
                         ::testing::Values(OrderCase{"group and server", "drain=farm/alpha", 200},
                                           OrderCase{"encoded slash", "drain=farm%2Falpha", 200},
                                           OrderCase{"no query", "", 400}, OrderCase{"no server", "drain=farm", 400},
                                           OrderCase{"empty server", "drain=farm/", 400},
                                           OrderCase{"empty value", "drain=", 400},
                                           OrderCase{"other parameter", "format=json", 400},
                                           OrderCase{"order and other parameter", "drain=farm/alpha&x=1", 400},
                                           OrderCase{"two orders", "drain=farm/alpha&undrain=farm/beta", 400},
                                           OrderCase{"broken escape", "drain=farm%2/alpha", 400},
                                           OrderCase{"unknown server", "drain=farm/gamma", 404},
                                           OrderCase{"unknown group", "drain=shop/alpha", 404}),
                         ReadableName());

// Takes the answer with both servers draining, then produces a real outage in the same farm and
// compares the two. No status or body is fixed here; they only have to be equal.
TEST(E2eDrain, EveryServerDrainingAnswersAsWhenNoServerIsUp) {
    E2eFarm farm;
    FarmSettings settings = children(1);
    settings.sims = {{"alpha", "c1", 1, "Drain=\"true\""}, {"beta", "c2", 1, "Drain=\"true\""}};
    ASSERT_TRUE(startFarm(farm, settings)) << farm.startupErrors();
    auto drained = httpGet(farm.web.port, "/app/drained");
    ASSERT_TRUE(drained);
    EXPECT_NE(drained->status(), 200);
    // Both back ends are running at this point, so their logs would show the path if the plug-in
    // had tried either of them.
    EXPECT_EQ(readFile(farm.simLog("alpha")).find("/app/drained"), std::string::npos);
    EXPECT_EQ(readFile(farm.simLog("beta")).find("/app/drained"), std::string::npos);

    // The same group with both servers down: the first request marks them
    // down, the next finds no server.
    farm.stopSim(0);
    farm.stopSim(1);
    // The drains must go first: while they hold, no new request is tried on a server, and so none
    // would be marked down.
    for (const char* name : {"alpha", "beta"})
        ASSERT_EQ(statusFrom("127.0.0.1", farm.web.port, post(std::string("undrain=farm/") + name)), 200);
    auto first = httpGet(farm.web.port, "/app/down");
    ASSERT_TRUE(first);
    auto down = httpGet(farm.web.port, "/app/down");
    ASSERT_TRUE(down);
    // Makes sure that the second reply really came from a group with servers marked down before it
    // serves as the yardstick.
    ASSERT_EQ(jsonServerField(statusPage(farm.web.port, "json"), "alpha", "state"), "down");
    EXPECT_EQ(drained->status(), down->status());
    EXPECT_EQ(drained->body, down->body);
}

}  // namespace
