// One view of the farm across the serving processes of ap13d: a server
// marked down by one child is skipped by the others without a connection
// attempt of their own, MaxConnections holds for all children together,
// and a reload keeps the state of the servers it keeps.  SharedState="false"
// keeps every process's own picture, as before.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <thread>

#include "e2e_farm.h"
#include "farm_probe.h"
#include "http_client_raw.h"
#include "readable_name.h"

using namespace ap13test;
using namespace e2etest;
using namespace farmprobe;

namespace {

// Back ends inside the test process count the connections and requests they receive, and the tests
// compare those counts with the status page and with the browsers' replies. Each test first opens
// its back ends, since their ports go into the plug-in's configuration, then writes that
// configuration and starts the web server. A RawHttpClient keeps its connection and so stays with
// one child, while httpGet leaves open which child answers. The back ends are declared before the
// farm, so they outlive it when the test ends.
const char STATUS[] = "/orvane-status";

// ap13d with `children` one-thread children, so that connections held open
// at the same time are served by different children.
FarmSettings children(int count, int threads = 1) {
    // A child serves at most `threads` connections at a time: children(3) has room for three held
    // connections, one in each child, and children(3, 4) for 3 * 4 = 12.
    FarmSettings settings;
    settings.host.startServers = count;
    settings.host.threadsPerChild = threads;
    // The pinned connections below stay idle while other children work.
    settings.host.extra = "KeepAliveTimeout 120\n";
    return settings;
}

// The configuration is written before the start, so that the server already finds it when it loads
// the plug-in.
bool startWith(E2eFarm& farm, const FarmSettings& settings, const std::string& xml) {
    farm.writePluginConfig(xml);
    return farm.web.start(farm.hostSettings(settings));
}

// The request does not ask for a close, so the connection stays open and later requests on it
// reach the same child. A missing reply or a status other than 200 gives an empty string.
std::string statusJson(RawHttpClient& client) {
    auto reply = client.request(std::string("GET ") + STATUS + "?format=json HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return reply && reply->status() == 200 ? reply->body : "";
}

struct SharingCase {
    const char* label;
    const char* sharedState;  // the Config attribute
    int childrenThatConnect;  // to the dead server
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.label; }

class E2eSharedMarkDown : public ::testing::TestWithParam<SharingCase> {};

TEST_P(E2eSharedMarkDown, AServerMarkedDownByOneChildIsTriedByTheOthersOnlyWithoutSharing) {
    CountingBackend alive("alive", 0);
    SilentListener dead;
    ASSERT_TRUE(alive.ok() && dead.ok());
    E2eFarm farm;
    // The long RetryInterval keeps the dead server marked down to the end of the test, so no later
    // retry adds to the connection attempts counted below.
    const std::string xml = probeConfigXml(
        {{"farm", {{"alive", alive.port()}, {"dead", dead.port(), "ServerIOTimeout=\"-2\""}}, "RetryInterval=\"600\""}},
        std::string("SharedState=\"") + GetParam().sharedState + "\" StatusPath=\"" + STATUS + "\"", farm.pluginLog);
    ASSERT_TRUE(startWith(farm, children(3), xml)) << farm.startupErrors();

    // One connection to each child, pinned by a status request that tells
    // which process answered.
    RawHttpClient clients[3];
    // Equal process ids fall together in the set, so a size of 3 proves three different children.
    // Without that, the count of attempts per child would mean nothing.
    std::set<long> pids;
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(farm.web.port));
        pids.insert(jsonPid(statusJson(client)));
    }
    ASSERT_EQ(pids.size(), 3u) << "the three connections are not served by three children";

    for (auto& client : clients) {
        // Four requests give each child enough turns to come to the dead server if it does not yet
        // know that it is down. The browser must not notice: the request goes on to the live
        // server and is answered with 200.
        for (int i = 0; i < 4; ++i) {
            auto reply = client.request("GET /app/r" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            ASSERT_TRUE(reply) << farm.pluginLogText();
            EXPECT_EQ(reply->status(), 200);
            EXPECT_EQ(reply->body, "server=alive\n");
        }
    }
    // With sharing, the first child's failed attempt spares the other two, so 1 in all; without it
    // each of the 3 children has to find out for itself.
    EXPECT_EQ(dead.connectionAttempts(), GetParam().childrenThatConnect);

    // The last child sees the server down whether or not it tried it.
    const std::string last = statusJson(clients[2]);
    EXPECT_EQ(jsonServerField(last, "dead", "state"), "down") << last;
    // All 3 * 4 = 12 requests end at the live server. The shared count shows all 12, whichever
    // child is asked; a process's own count shows just the 4 that this child served.
    EXPECT_EQ(jsonServerField(last, "alive", "requests"), std::string(GetParam().sharedState) == "true" ? "12" : "4")
        << last;
}

INSTANTIATE_TEST_SUITE_P(Sharing, E2eSharedMarkDown,
                         ::testing::Values(SharingCase{"shared state", "true", 1},
                                           SharingCase{"per process", "false", 3}),
                         ReadableName());

TEST(E2eSharedState, MaxConnectionsHoldsAcrossChildrenUnderConcurrentLoad) {
    CountingBackend limited("limited", 150);
    ASSERT_TRUE(limited.ok());
    E2eFarm farm;
    const std::string xml = probeConfigXml({{"farm", {{"limited", limited.port(), "MaxConnections=\"2\""}}}},
                                           std::string("StatusPath=\"") + STATUS + "\"", farm.pluginLog);
    // If each of the 3 children kept its own count, up to 3 * 2 = 6 connections could be open at
    // once, so a peak of 2 shows a common limit. The 12 threads are more than the 10 browsers, so
    // none has to wait for a free thread.
    ASSERT_TRUE(startWith(farm, children(3, 4), xml)) << farm.startupErrors();

    // Atomic because ten threads count into them; together they account for all 10 * 6 = 60
    // requests.
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 10; ++t)
        load.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                auto reply = httpGet(farm.web.port, "/app/t" + std::to_string(t) + "-" + std::to_string(i));
                if (reply && reply->status() == 200)
                    ++served;
                else if (reply && reply->status() == 503)
                    ++refused;
                else
                    ++other;
            }
        });
    // The threads use the counters and the farm by reference, so they must end before the results
    // are read and before those objects go away.
    for (auto& thread : load) thread.join();

    EXPECT_LE(limited.mostAtOnce(), 2);
    // Refusing everything would also keep to the limit, so at least one request has to be served.
    EXPECT_GE(served.load(), 1);
    // A request refused with 503 must not have reached the back end, and one that did must have
    // been answered.
    EXPECT_EQ(served.load(), limited.requests());
    EXPECT_EQ(other.load(), 0);
    // Every connection taken was given back.
    auto status = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(status);
    EXPECT_EQ(jsonServerField(status->body, "limited", "connections"), "0") << status->body;
    EXPECT_EQ(jsonServerField(status->body, "limited", "requests"), std::to_string(limited.requests()));
}

TEST(E2eSharedState, ConnectionsHeldByAChildThatDiedAreTakenBack) {
    CountingBackend slow("slow", 2000);
    ASSERT_TRUE(slow.ok());
    E2eFarm farm;
    const std::string xml = probeConfigXml({{"farm", {{"slow", slow.port(), "MaxConnections=\"1\""}}}},
                                           std::string("StatusPath=\"") + STATUS + "\"", farm.pluginLog);
    ASSERT_TRUE(startWith(farm, children(2), xml)) << farm.startupErrors();

    RawHttpClient victim;
    ASSERT_TRUE(victim.connect(farm.web.port));
    // The process id is that of the child behind this connection, and the request sent next on the
    // same connection is served by that child.
    const long pid = jsonPid(statusJson(victim));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(victim.send("GET /app/held HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Waits up to 200 * 50 ms = 10 s until the back end has the request. Killed any earlier, the
    // child might not hold a connection yet, and the test would prove nothing.
    for (int i = 0; i < 200 && slow.requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(slow.requests(), 1);
    // The child dies holding the server's only connection.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // The dead child's connection need not be taken back at once, so refusals and missing replies
    // are put up with for up to 100 tries, 200 ms apart. A missing reply counts as status 0 and
    // keeps the loop going.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        auto reply = httpGet(farm.web.port, "/app/after");
        status = reply ? reply->status() : 0;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(status, 200) << "the dead child's connection still holds the limit";
    auto page = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(page);
    EXPECT_EQ(jsonServerField(page->body, "slow", "connections"), "0") << page->body;
}

TEST(E2eSharedState, AServerThatFindsTheTableFullKeepsItsOwnStateAndSaysSo) {
    CountingBackend a("a", 0), b("b", 0), c("c", 0);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    E2eFarm farm;
    const std::string xml =
        probeConfigXml({{"farm", {{"a", a.port()}, {"b", b.port()}, {"c", c.port()}}}},
                       std::string("SharedStateSlots=\"2\" StatusPath=\"") + STATUS + "\"", farm.pluginLog);
    ASSERT_TRUE(startWith(farm, children(2), xml)) << farm.startupErrors();
    // The server without a slot must still work, so all six requests have to be answered and reach
    // one of the three back ends.
    for (int i = 0; i < 6; ++i) {
        auto reply = httpGet(farm.web.port, "/app/f" + std::to_string(i));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
    EXPECT_EQ(a.requests() + b.requests() + c.requests(), 6);
    // One line in all, although there are two children: the message must not be repeated by each
    // process.
    EXPECT_EQ(countLines(farm.pluginLogText(), "keeps its own state in this process: all 2 slots are taken"), 1u)
        << farm.pluginLogText();
    auto page = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(page);
    int own = 0;
    // Which of the three servers goes without a slot is left open; with 3 servers and 2 slots it
    // must be exactly one.
    for (const char* name : {"a", "b", "c"}) own += jsonServerField(page->body, name, "shared") == "false" ? 1 : 0;
    EXPECT_EQ(own, 1) << page->body;
    EXPECT_NE(page->body.find("\"slots\":2,\"slotsInUse\":2,\"refusedClaims\":1"), std::string::npos) << page->body;
}

class E2eSharedReload : public ::testing::TestWithParam<SharingCase> {};

TEST_P(E2eSharedReload, AReloadKeepsTheStateOfKeptServersAndDropsRemovedOnes) {
    const bool shared = std::string(GetParam().sharedState) == "true";
    CountingBackend alive("alive", 0), gone("gone", 0);
    SilentListener dead;
    ASSERT_TRUE(alive.ok() && gone.ok() && dead.ok());
    E2eFarm farm;
    // The ports stay the same in both versions, so after the reload "alive" and "dead" are the
    // same servers and only "gone" is missing.
    auto xmlWith = [&](bool withGone) {
        std::vector<ProbeServer> servers{{"alive", alive.port()}, {"dead", dead.port(), "ServerIOTimeout=\"-2\""}};
        if (withGone) servers.push_back({"gone", gone.port()});
        return probeConfigXml({{"farm", servers, "RetryInterval=\"600\""}},
                              std::string("RefreshInterval=\"1\" SharedState=\"") + GetParam().sharedState +
                                  "\" StatusPath=\"" + STATUS + "\"",
                              farm.pluginLog);
    };
    // One child with two threads: every request meets the same process, so without sharing the
    // numbers before and after the reload also come from one picture.
    ASSERT_TRUE(startWith(farm, children(1, 2), xmlWith(true))) << farm.startupErrors();

    for (int i = 0; i < 6; ++i) {
        auto reply = httpGet(farm.web.port, "/app/before" + std::to_string(i));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status(), 200);
    }
    auto before = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
    ASSERT_TRUE(before);
    ASSERT_EQ(jsonServerField(before->body, "dead", "state"), "down") << before->body;
    // Kept to tell a mark carried over the reload from a new one, which would also read "down" but
    // could have another time.
    const std::string downSince = jsonServerField(before->body, "dead", "downSince");
    const std::string aliveRequests = jsonServerField(before->body, "alive", "requests");
    ASSERT_NE(aliveRequests, "0");
    ASSERT_EQ(dead.connectionAttempts(), 1);

    // Nothing is restarted here; the running child has to notice the changed file by itself, for
    // which the configuration sets RefreshInterval to 1.
    farm.writePluginConfig(xmlWith(false));
    std::string after;
    // Polls for up to 200 * 100 ms = 20 s until the page no longer names the removed server. Only
    // status requests are sent meanwhile, so the request count of "alive" must not move.
    for (int tries = 0; tries < 200; ++tries) {
        auto reply = httpGet(farm.web.port, std::string(STATUS) + "?format=json");
        if (reply && reply->status() == 200 && reply->body.find("\"gone\"") == std::string::npos) {
            after = reply->body;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(after.empty()) << "the new configuration was not loaded";
    auto metrics = httpGet(farm.web.port, std::string(STATUS) + "?format=prometheus");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->body.find("server=\"gone\""), std::string::npos) << metrics->body;
    if (shared) {
        EXPECT_EQ(jsonServerField(after, "dead", "state"), "down") << after;
        EXPECT_EQ(jsonServerField(after, "dead", "downSince"), downSince);
        EXPECT_EQ(jsonServerField(after, "alive", "requests"), aliveRequests) << after;
    } else {
        // Without sharing, the reload starts afresh: the dead server counts as up again until it
        // is tried, and the requests start at 0.
        EXPECT_EQ(jsonServerField(after, "dead", "state"), "up") << after;
        EXPECT_EQ(jsonServerField(after, "alive", "requests"), "0") << after;
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, E2eSharedReload,
                         ::testing::Values(SharingCase{"shared state", "true", 1},
                                           SharingCase{"per process", "false", 1}),
                         ReadableName());

}  // namespace
