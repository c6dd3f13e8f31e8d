// The farm's shared view under Debian's Apache httpd 2.4 with the prefork
// MPM: the segment made in Apache's parent reaches every child, so a server
// one child marks down is skipped by the others, and the status page is
// served by this host too.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "apache24_server.h"
#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

// Both tests start Apache with a configuration naming back ends in the test process, then check
// what its children know in common through the status page. The first holds one connection to each
// of three prefork children and lets them meet a dead server in turn; the second rewrites the
// configuration, restarts gracefully and compares the page before and after. The configuration has
// to be on disk before each start or restart, and both tests are skipped where the module was not
// built.
const char STATUS[] = "/orvane-status";

// The connection is left open for further requests to the same child; no reply, or one other than
// 200, gives an empty string.
std::string statusJson(RawHttpClient& client) {
    auto reply = client.request(std::string("GET ") + STATUS + "?format=json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return reply && reply->status() == 200 ? reply->body : "";
}

TEST(E2eSharedStateApache24, PreforkChildrenSkipAServerAnotherChildMarkedDown) {
    if (apache24ModulePath().empty()) GTEST_SKIP() << "mod_app_server_http24.so was not built (no apxs)";
    CountingBackend alive("alive", 0);
    SilentListener dead;
    ASSERT_TRUE(alive.ok() && dead.ok());
    Apache24Server web;
    const std::string pluginCfg = web.dir + "/plugin-cfg.xml";
    const std::string pluginLog = web.dir + "/plugin.log";
    writeFile(pluginCfg, probeConfigXml({{"farm",
                                          {{"alive", alive.port()}, {"dead", dead.port(), "ServerIOTimeout=\"-2\""}},
                                          "RetryInterval=\"600\""}},
                                        std::string("StatusPath=\"") + STATUS + "\"", pluginLog));
    Apache24Settings host;
    // A prefork child serves one connection at a time, so three connections held open need three
    // processes. The long KeepAliveTimeout below stops a child from dropping its idle connection
    // while the others work.
    host.mpm = "prefork";
    host.servers = 3;
    host.pluginConfig = pluginCfg;
    host.extra = "KeepAliveTimeout 120\nMinSpareServers 3\n";
    ASSERT_TRUE(web.start(host)) << web.startupErrors();

    RawHttpClient clients[3];
    std::set<long> pids;
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(web.port));
        pids.insert(jsonPid(statusJson(client)));
    }
    ASSERT_EQ(pids.size(), 3u) << "the three connections are not served by three children";
    for (auto& client : clients)
        for (int i = 0; i < 4; ++i) {
            auto reply = client.request("GET /app/r" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            ASSERT_TRUE(reply) << readFile(pluginLog);
            EXPECT_EQ(reply->body, "server=alive\n");
        }
    // Twelve requests over three children, yet one attempt: the child that failed to connect
    // spared the other two.
    EXPECT_EQ(dead.connectionAttempts(), 1);

    // Every child holds one of the connections: the page comes on one of them.
    auto metrics =
        clients[0].request(std::string("GET ") + STATUS + "?format=prometheus HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status(), 200);
    // 3 children * 4 requests = 12, although the child asked served just 4 of them itself.
    EXPECT_NE(metrics->body.find("orvane_server_requests_total{group=\"farm\",server=\"alive\",clone=\"\"} 12"),
              std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("orvane_server_up{group=\"farm\",server=\"dead\",clone=\"\"} 0"), std::string::npos);
}

// Reads the number after the first "name": in the text, or gives -1 if the name is missing. The 3
// skips two quotes and the colon: slotsInUse has 10 characters, so its number starts 13 after the
// match.
long jsonNumber(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::atol(json.c_str() + at + name.size() + 3);
}

TEST(E2eSharedStateApache24, AGracefulRestartKeepsKeptServersAndFreesTheSlotsOfRemovedOnes) {
    if (apache24ModulePath().empty()) GTEST_SKIP() << "mod_app_server_http24.so was not built (no apxs)";
    CountingBackend alive("alive", 0), gone("gone", 0);
    ASSERT_TRUE(alive.ok() && gone.ok());
    Apache24Server web;
    const std::string pluginCfg = web.dir + "/plugin-cfg.xml";
    const std::string pluginLog = web.dir + "/plugin.log";
    auto xmlWith = [&](bool withGone) {
        std::vector<ProbeServer> servers{{"alive", alive.port()}};
        if (withGone) servers.push_back({"gone", gone.port()});
        return probeConfigXml({{"farm", servers}}, std::string("StatusPath=\"") + STATUS + "\"", pluginLog);
    };
    writeFile(pluginCfg, xmlWith(true));
    Apache24Settings host;
    host.pluginConfig = pluginCfg;
    ASSERT_TRUE(web.start(host)) << web.startupErrors();
    // How the ten requests are split is not assumed; the page's count is compared below with what
    // the back end counted itself.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(httpGet(web.port, "/app/before" + std::to_string(i)));
    auto before = httpGet(web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(before);
    EXPECT_EQ(jsonNumber(before->body, "slotsInUse"), 2) << before->body;
    const std::string aliveRequests = jsonServerField(before->body, "alive", "requests");
    EXPECT_EQ(aliveRequests, std::to_string(alive.requests()));

    // Written before the signal, because the restart is what makes Apache read the file again.
    writeFile(pluginCfg, xmlWith(false));
    ASSERT_TRUE(web.graceful()) << web.startupErrors();
    std::string after;
    // During a graceful restart children of the old generation may still answer, so the page is
    // asked for up to 100 times, 100 ms apart, until the removed server is gone from it.
    for (int tries = 0; tries < 100; ++tries) {
        auto reply = httpGet(web.port, std::string(STATUS) + "?format=json");
        if (reply && reply->status() == 200 && reply->body.find("\"gone\"") == std::string::npos) {
            after = reply->body;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(after.empty()) << "the restarted children did not load the new configuration";
    EXPECT_EQ(jsonServerField(after, "alive", "requests"), aliveRequests) << after;
    // Both servers held a slot before; the removed one must give its slot back, or repeated
    // changes would fill the table.
    EXPECT_EQ(jsonNumber(after, "slotsInUse"), 1) << after;
}

}  // namespace
