// Session affinity and partition tables end to end: the session's server is
// found from the SSL-session cookie, the session cookie or the URL, a down
// clone fails over with $OVFO, and partition tables are fetched and used.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "backend_config.h"
#include "backend_peer.h"
#include "core_config.h"
#include "lib_mpool.h"
#include "ov_common.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "readable_name.h"
#include "server_fixtures.h"
#include "test_host.h"

namespace {

constexpr int64_t NOW = 1700000000;

// Answers with the server's name; a partition-table request is answered with
// the table given.
BackendPeer::Script namedServer(const std::string& name, const std::string& table = "p1:cloneA;p2:cloneB",
                                const std::string& version = "7") {
    // The lambda copies the three strings because it runs later, on connections made after this
    // function has returned. It answers request after request on one connection until reading or
    // sending fails.
    return [name, table, version](BackendConnection& c) {
        PeerRequest request;
        while (c.read(request)) {
            const bool tableRequest = request.target == "/_OV/PT";
            // The table travels in the headers, and the body of that answer is left empty.
            // Ordinary answers carry the server's name as the body, which tells a test who served
            // the request.
            const PeerHeaders headers =
                tableRequest ? PeerHeaders{{"$OVPT", table}, {"_OV_HAPRT_WLMVERSION", version}} : PeerHeaders{};
            if (!c.send(peerResponse(200, tableRequest ? "" : name, headers))) return;
        }
    };
}

// Each comparison adds 1 or 0 to the count.
int tableRequests(const BackendPeer& peer) {
    int n = 0;
    for (const PeerRequest& request : peer.requests()) n += request.target == "/_OV/PT";
    return n;
}

// Returns a pointer into store, which must therefore outlive its use and stay unchanged. The
// requests of b are put after those of a, so "last" means the last one b took, if it took any, and
// not the latest in time.
const PeerRequest* lastOrdinary(const BackendPeer& a, const BackendPeer& b, std::vector<PeerRequest>& store) {
    store = a.requests();
    for (const PeerRequest& r : b.requests()) store.push_back(r);
    const PeerRequest* found = nullptr;
    // The search starts only when store is complete, since adding elements could move them and
    // leave found dangling.
    for (const PeerRequest& r : store)
        if (r.target != "/_OV/PT") found = &r;
    return found;
}

class Affinity : public ::testing::Test {
protected:
    // ASSERT_EQ returns from the function it stands in, so this helper has to return void.
    void load(const std::string& xml) { ASSERT_EQ(config_.init(xml), OV_OK); }
    // Looks the group up anew in the global ovConfig on each call, so it gives a useful answer
    // only after load.
    ServerGroup* group() { return configGetServerGroup(ovConfig, "g"); }

    // Members are built in this order and destroyed in reverse, so the clock is in place before
    // the configuration exists and outlasts it.
    FixedServerClock clock_{NOW};
    CoreConfig config_;
};

struct AffinityCase {
    const char* name;
    const char* groupAttributes;
    const char* uri;
    const char* cookie;  // Cookie header, empty: none
    const char* server;  // the server that must take every request
};

void PrintTo(const AffinityCase& c, std::ostream* out) { *out << c.name; }

// Affinity already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AffinitySources : public Affinity, public ::testing::WithParamInterface<AffinityCase> {};

TEST_P(AffinitySources, EveryRequestGoesToTheSessionsServer) {
    const AffinityCase& c = GetParam();
    // The peers must exist before load, because their port numbers are written into the
    // configuration.
    BackendPeer a(namedServer("A")), b(namedServer("B"));
    load(backendConfigXml({{"A", a.port(), "CloneID=\"cloneA\""}, {"B", b.port(), "CloneID=\"cloneB\""}},
                          c.groupAttributes));
    BrowserRequest request;
    request.uri = c.uri;
    if (*c.cookie) request.headers = {{"Cookie", c.cookie}};
    // With two servers to choose from, a single request could reach the right one by chance; four
    // in a row make that unlikely.
    for (int i = 0; i < 4; ++i) {
        BrowserAnswer answer;
        ASSERT_EQ(TestHost::handle(request, answer), OV_OK);
        EXPECT_EQ(answer.body, c.server) << "request " << i;
    }
    // No server is down here, so neither peer may see the failover header.
    for (const BackendPeer* peer : {&a, &b})
        for (const PeerRequest& r : peer->requests()) EXPECT_EQ(r.header("$OVFO"), nullptr);
}

// In secondCloneId, cloneX belongs to no server, so the next id, cloneB, decides. In
// cloneSeparatorWinsOverChange, the dot splits off cloneB alone; splitting at '+' would give
// "cloneA.cloneB", which is no server's id. The id in invalidCloneSeparatorKeepsTheColon contains
// an x, so wrongly splitting there would give "Ef:cloneB" and miss server B.
INSTANTIATE_TEST_SUITE_P(
    Table, AffinitySources,
    ::testing::Values(AffinityCase{"cookie", "", "/app/page", "JSESSIONID=0001AbCdEf:cloneB", "B"},
                      AffinityCase{"cookieAmongOthers", "", "/app/page",
                                   "theme=dark; JSESSIONID=0001AbCdEf:cloneA; x=1", "A"},
                      AffinityCase{"sslCookieFirst", "", "/app/page",
                                   "JSESSIONID=0001AbCdEf:cloneB; SSLJSESSION=0001XyZ:cloneA", "A"},
                      AffinityCase{"urlParameter", "", "/app/page;jsessionid=0001AbCdEf:cloneB", "", "B"},
                      AffinityCase{"cloneStarSuffix", "", "/app/page", "JSESSIONID=0001AbCdEf:cloneA*7", "A"},
                      AffinityCase{"secondCloneId", "", "/app/page", "JSESSIONID=0001AbCdEf:cloneX:cloneB", "B"},
                      AffinityCase{"cloneSeparatorChange", "CloneSeparatorChange=\"true\"", "/app/page",
                                   "JSESSIONID=0001AbCdEf+cloneX+cloneB", "B"},
                      AffinityCase{"tomcatJvmRouteAfterDot", "CloneSeparator=\".\"", "/app/page",
                                   "JSESSIONID=5F3A9C0E21B7D4E1A0C2.cloneB", "B"},
                      AffinityCase{"tomcatJvmRouteInUrl", "CloneSeparator=\".\"",
                                   "/app/page;jsessionid=5F3A9C0E21B7D4.cloneA", "", "A"},
                      AffinityCase{"cloneSeparatorWinsOverChange", "CloneSeparator=\".\" CloneSeparatorChange=\"true\"",
                                   "/app/page", "JSESSIONID=5F3A9C0E21B7D4+cloneA.cloneB", "B"},
                      AffinityCase{"invalidCloneSeparatorKeepsTheColon", "CloneSeparator=\"x\"", "/app/page",
                                   "JSESSIONID=0001AbCdxEf:cloneB", "B"}),
    ReadableName());

TEST_F(Affinity, DownCloneFailsOverWithTheFailoverHeader) {
    BackendPeer a(namedServer("A"));
    RefusingPort b;
    // The retry interval of 60 keeps B marked down between the two requests, so the second is not
    // meant to try it again.
    load(backendConfigXml({{"A", a.port(), "CloneID=\"cloneA\""}, {"B", b.port(), "CloneID=\"cloneB\""}},
                          "RetryInterval=\"60\""));
    BrowserRequest request;
    request.headers = {{"Cookie", "JSESSIONID=0001AbCdEf:cloneB"}};
    for (int i = 0; i < 2; ++i) {
        // The first request finds cloneB's server refusing and marks it
        // down; the second finds it down straight away.
        BrowserAnswer answer;
        ASSERT_EQ(TestHost::handle(request, answer), OV_OK);
        EXPECT_EQ(answer.body, "A");
    }
    // Exactly two: each browser request reaches A once.
    ASSERT_EQ(a.requests().size(), 2u);
    for (const PeerRequest& r : a.requests()) {
        ASSERT_NE(r.header("$OVFO"), nullptr);
        EXPECT_EQ(*r.header("$OVFO"), "TRUE");
    }
    EXPECT_TRUE(serverIsMarkedDown(findServer(group(), "B")));
}

TEST_F(Affinity, PartitionTableIsFetchedOnceAndMapsPartitionsToServers) {
    BackendPeer a(namedServer("A")), b(namedServer("B"));
    load(backendConfigXml({{"A", a.port(), "CloneID=\"cloneA\""}, {"B", b.port(), "CloneID=\"cloneB\""}},
                          "GetDWLMTable=\"true\""));
    // Without a session nothing is fetched.
    BrowserAnswer plain;
    // This plain request carries no cookie. It is an ordinary request all the same and is recorded
    // by one of the peers, which matters for the check of the last request below.
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, plain), OV_OK);
    EXPECT_EQ(tableRequests(a) + tableRequests(b), 0);
    EXPECT_FALSE(serverGroupHasPartitionTable(group()));

    // The cookies name partitions, not clones. With the table p1:cloneA;p2:cloneB, p2 leads to
    // cloneB and so to server B. Coming back to p2 at the end shows that the stored table is used
    // again.
    for (const auto& [partition, server] : {std::pair{"p2", "B"}, std::pair{"p1", "A"}, std::pair{"p2", "B"}}) {
        BrowserRequest request;
        request.headers = {{"Cookie", std::string("JSESSIONID=0001AbCdEf:") + partition}};
        BrowserAnswer answer;
        ASSERT_EQ(TestHost::handle(request, answer), OV_OK);
        EXPECT_EQ(answer.body, server) << partition;
        EXPECT_EQ(answer.header("$OVPT"), nullptr);
    }
    // The counts are added up because either peer may be the one asked for the table.
    EXPECT_EQ(tableRequests(a) + tableRequests(b), 1);
    std::vector<PeerRequest> all;
    all = a.requests();
    for (const PeerRequest& r : b.requests()) all.push_back(r);
    for (const PeerRequest& r : all) {
        if (r.target != "/_OV/PT") continue;
        ASSERT_NE(r.header("_OV_HAPRT_WLMVERSION"), nullptr);
        // The request that fetches the table goes out before any version is stored, and it says so
        // with -1.
        EXPECT_EQ(*r.header("_OV_HAPRT_WLMVERSION"), "-1");
        ASSERT_NE(r.header("Host"), nullptr);
        EXPECT_EQ(*r.header("Host"), "_OV_HAPART_WLMUPD:");
    }
    // Ordinary requests carry the stored version.
    std::vector<PeerRequest> store;
    // The first plain request went out before there was a version. The result is still a later
    // one: b took the final p2 request, and b's requests come last in the store.
    const PeerRequest* last = lastOrdinary(a, b, store);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->header("_OV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_EQ(*last->header("_OV_HAPRT_WLMVERSION"), "7");
}

TEST_F(Affinity, TableSentAlongWithAnAnswerReplacesTheStoredOneUnseenByTheBrowser) {
    // Puts a table on each answer, whatever was asked, so no separate table request is needed.
    auto withTable = [](BackendConnection& c) {
        PeerRequest request;
        while (c.read(request))
            if (!c.send(peerResponse(200, "A", {{"$OVPT", "p9:cloneA"}, {"_OV_HAPRT_WLMVERSION", "8"}}))) return;
    };
    BackendPeer a(withTable);
    // Both peers run the same script, so it does not matter which one the load balancing picks.
    BackendPeer b(withTable);
    // GetDWLMTable is not set here, yet a table that arrives with an answer must still be stored.
    load(backendConfigXml({{"A", a.port(), "CloneID=\"cloneA\""}, {"B", b.port(), "CloneID=\"cloneB\""}}));
    BrowserAnswer answer;
    ASSERT_EQ(TestHost::handle(BrowserRequest{}, answer), OV_OK);
    EXPECT_EQ(answer.header("$OVPT"), nullptr);
    EXPECT_EQ(answer.header("_OV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_TRUE(serverGroupHasPartitionTable(group()));
    EXPECT_EQ(serverGroupGetDwlmVersion(group()).value_or(""), "8");
}

// The parsers on their own, for the texts the sources deliver.
std::vector<std::string> texts(List* list) {
    // Takes over the list and destroys it, so a caller must not use it afterwards. The strings are
    // copied out first. A null list, like an empty one, gives an empty vector.
    std::vector<std::string> out;
    if (!list) return out;
    ListElement* iter = nullptr;
    for (void* data = listGetHead(list, &iter); data; data = listGetNext(list, &iter))
        out.emplace_back(static_cast<const char*>(data));
    listDestroy(list);
    return out;
}

TEST(AffinityParsers, SessionIdsAndCloneIds) {
    MPool* pool = mpoolCreate();
    // A session id runs from the name up to the next semicolon, and a URL may hold several. In
    // "/jsessionidX/page" the name is not followed by '=', so it does not count and the search
    // goes on behind it.
    struct SessionCase {
        const char* url;
        std::vector<std::string> found;
    } sessionCases[] = {
        {"/app/page;jsessionid=0001AbCdEf:cloneB", {"jsessionid=0001AbCdEf:cloneB"}},
        {"/a;jsessionid=1:x;b=2;jsessionid=2:y", {"jsessionid=1:x", "jsessionid=2:y"}},
        {"/jsessionidX/page;jsessionid=3:z", {"jsessionid=3:z"}},
        {"/app/page", {}},
    };
    for (const SessionCase& c : sessionCases)
        EXPECT_EQ(texts(orvaneParseSessionID(pool, mpoolStrdup(pool, c.url), "jsessionid")), c.found) << c.url;

    // The part before the first separator is the session id and is not returned; what follows is
    // split at each further separator. A '*' ends a clone id, so "clone1*x" gives clone1. Without
    // the given separator in the text the result is empty.
    struct CloneCase {
        const char* text;
        char separator;
        std::vector<std::string> ids;
    } cloneCases[] = {
        {"0001AbCdEf:clone1:clone2", ':', {"clone1", "clone2"}},
        {"0001AbCdEf:clone1*x", ':', {"clone1"}},
        {"0001AbCdEf", ':', {}},
        {"0001AbCdEf+cloneA+cloneB", '+', {"cloneA", "cloneB"}},
        {"0001AbCdEf:cloneA", '+', {}},
        {"5F3A9C0E21B7D4.tc2", '.', {"tc2"}},
        {"5F3A9C0E21B7D4.tc2.tc1", '.', {"tc2", "tc1"}},
        {"5F3A9C0E21B7D4:tc2", '.', {}},
    };
    for (const CloneCase& c : cloneCases) {
        char* text = mpoolStrdup(pool, c.text);
        EXPECT_EQ(texts(orvaneParseCloneIDs(pool, text, c.separator)), c.ids) << c.text;
        // The parser must leave its input as it was, because the caller may still need the whole
        // text.
        EXPECT_STREQ(text, c.text);
    }
    // The pool goes last: the texts handed to the parsers live in it.
    mpoolDestroy(pool);
}

}  // namespace
