// Server records: settings, transports by protocol, health and counters,
// the random source; group settings, lists and the status test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_mutex.h"
#include "log_capture.h"
#include "ov_list.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_transport.h"
#include "server_fixtures.h"

namespace {

// Releases a Server through serverDestroy, so a record is freed even when a failed ASSERT leaves
// the test early. unique_ptr skips its deleter for a null pointer, so the null case of
// serverDestroy needs a direct call.
struct ServerDeleter {
    void operator()(Server* server) const { serverDestroy(server); }
};
using ServerPtr = std::unique_ptr<Server, ServerDeleter>;

// The fixed present of these tests. Failure times are written as offsets from it, so T - 60 is a
// failure exactly one retry interval of 60 old. It must not be 0, because a failedAt of 0 means
// the server is up.
constexpr int64_t T = 1'700'000'000;

TEST(Server, DefaultsAndTextSetters) {
    ServerPtr s(serverCreate());
    ASSERT_TRUE(s);
    EXPECT_EQ(serverGetName(s.get()), nullptr);
    EXPECT_EQ(s->serverIOTimeout, 900);
    EXPECT_EQ(serverGetWLBMaxWt(s.get()), 1u);
    EXPECT_EQ(serverGetWLBMaxWt(nullptr), 1u);
    EXPECT_EQ(serverGetTransportCount(s.get()), 0);
    EXPECT_EQ(serverSetName(s.get(), "one"), 1);
    EXPECT_EQ(serverSetName(s.get(), "two"), 1);
    EXPECT_STREQ(serverGetName(s.get()), "two");
    EXPECT_EQ(serverSetCloneID(s.get(), "c1"), 1);
    EXPECT_STREQ(serverGetCloneID(s.get()), "c1");
    // Null clears the clone ID although the call returns 0, so 0 does not mean that the old value
    // was kept.
    EXPECT_EQ(serverSetCloneID(s.get(), nullptr), 0);
    EXPECT_EQ(serverGetCloneID(s.get()), nullptr);
    // These calls have no result to check; the test only needs them to return when the server is
    // null.
    serverSetWLBMaxWt(nullptr, 3);  // ignored
    serverAlwaysUp(nullptr, 1);
    serverSetMaxConnectionsCount(nullptr, 1);
    EXPECT_EQ(serverDestroy(nullptr), 1);
}

TEST(Server, NegativeIOTimeoutMeansMarkDown) {
    ServerPtr s(serverCreate());
    // The sign carries a second setting: -30 is stored as a time-out of 30 plus a mark-down flag
    // of 1.
    serverSetServerIOTimeout(s.get(), -30);
    EXPECT_EQ(serverGetServerIOTimeout(s.get(), nullptr), 30);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s.get(), nullptr), 1);
    // A later positive value replaces only the number. The flag stays at 1, so the order of calls
    // matters.
    serverSetServerIOTimeout(s.get(), 45);
    EXPECT_EQ(serverGetServerIOTimeout(s.get(), nullptr), 45);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s.get(), nullptr), 1);
}

struct RetryCase {
    int64_t failedAt;
    int32_t retrying;
    int64_t now;
    int expected;
};

// The end of the interval is inclusive: with an interval of 60, an age of 59 gives 0 and an age of
// 60 gives 1. A set retrying flag overrides the age, however old the failure is. One record can
// serve all rows because both fields are set again each time.
TEST(Server, RetryNow) {
    const RetryCase cases[] = {
        {0, 0, T, 0},          // up
        {T, 0, T + 59, 0},     // interval not over
        {T, 0, T + 60, 1},     // over
        {T, 1, T + 10000, 0},  // already being retried
    };
    ServerPtr s(serverCreate());
    for (const auto& c : cases) {
        s->failedAt = c.failedAt;
        s->retrying = c.retrying;
        EXPECT_EQ(serverRetryNow(s.get(), 60, c.now), c.expected) << c.now - c.failedAt;
    }
}

// A maximum of 0 or below means no limit, so 0/100 and -1/5 both give 0. A limit of 2 is reached
// at a count of 2, not only above it. A count of -1 under a limit of 2 is also reported as
// reached, which a plain signed current >= max would not give.
TEST(Server, ConnectionLimit) {
    const struct {
        int32_t max, current, expected;
    } cases[] = {{0, 100, 0}, {-1, 5, 0}, {2, 1, 0}, {2, 2, 1}, {2, 3, 1}, {2, -1, 1}};
    ServerPtr s(serverCreate());
    for (const auto& c : cases) {
        serverSetMaxConnectionsCount(s.get(), c.max);
        s->currentConnectionsCount = c.current;
        EXPECT_EQ(serverHasReachedMaxConnections(s.get()), c.expected) << c.max << "/" << c.current;
    }
}

// One row: the server's state before the outcome is recorded, and the state expected after. The
// connection count, request total and retrying flag start the same in each row, so they are set in
// the test body instead.
struct OutcomeCase {
    const char* label;
    int outcome;
    int32_t alwaysUp;
    int64_t failedAtBefore;
    int32_t curWtBefore;
    int64_t failedAtAfter;
    int32_t curWtAfter;
    int64_t failedRequests;
    const char* logged;  // a line that must appear, or null
};

// Marking down stamps failedAt with the clock and sets the weight to 0; marking up clears failedAt
// and refills the weight to the maximum of 5. The OV_RETRY row shows that health and counting are
// separate: a server down since T - 100 with weight -1 comes up with weight 5, yet the request
// still counts as failed.
TEST(Server, RecordingOutcomes) {
    const OutcomeCase cases[] = {
        {"success on healthy server", OV_OK, 0, 0, 2, 0, 2, 0, nullptr},
        {"server error marks down", OV_SERVER_ERROR, 0, 0, 2, T, 0, 1,
         "ov_server: serverSetFailoverStatus: Marking s down"},
        {"down-no-retry marks down", OV_DOWN_NO_RETRY, 0, 0, 2, T, 0, 1, nullptr},
        {"time-out with mark-down", OV_TIMEOUT_DOWN_NO_RETRY, 0, 0, 2, T, 0, 1, nullptr},
        {"lone server stays up", OV_SERVER_ERROR, 1, 0, 2, 0, 2, 1,
         "ov_server: serverSetFailoverStatus: Request to mark s down ignored."},
        {"retryable failure brings down server up", OV_RETRY, 0, T - 100, -1, 0, 5, 1,
         "ov_server:serverSetFailoverStatus: Marking s up"},
        {"success on retried server refills", OV_OK, 0, T - 100, 0, 0, 5, 0, nullptr},
        {"time-out without mark-down", OV_TIMEOUT_NO_RETRY, 0, 0, 1, 0, 1, 1, nullptr},
    };
    // serverSetFailoverStatus takes no time argument, so the clock has to be fixed before the
    // first call for failedAt to equal T exactly.
    FixedServerClock clock(T);
    for (const auto& c : cases) {
        LogCapture log(LOG_TRACE);
        ServerPtr s(serverCreate());
        serverSetName(s.get(), "s");
        serverSetWLBMaxWt(s.get(), 5);
        serverAlwaysUp(s.get(), c.alwaysUp);
        s->failedAt = c.failedAtBefore;
        s->wlbCurWt = c.curWtBefore;
        // Each row starts with one request in flight and a retry under way, so the checks below
        // can see that the outcome, good or bad, releases the connection and clears the retry
        // flag.
        s->retrying = 1;
        s->currentConnectionsCount = 1;
        s->totalRequests = 1;
        serverSetFailoverStatus(s.get(), c.outcome);
        EXPECT_EQ(s->failedAt, c.failedAtAfter) << c.label;
        EXPECT_EQ(s->wlbCurWt, c.curWtAfter) << c.label;
        EXPECT_EQ(s->failedRequests, c.failedRequests) << c.label;
        // A failure moves the request from one counter to the other: total 1 and failed 0 become 0
        // and 1. After a success they stay at 1 and 0.
        EXPECT_EQ(s->totalRequests, 1 - c.failedRequests) << c.label;
        EXPECT_EQ(s->currentConnectionsCount, 0) << c.label;
        EXPECT_EQ(s->retrying, 0) << c.label;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.label;
        }
        // The logged number is the count after the release, 1 - 1 = 0.
        EXPECT_TRUE(log.contains("ov_server: serverSetFailoverStatus: Server s : pendingRequests 0")) << c.label;
        // The retried server also ends with failedAt 0, so the state before the call decides which
        // success must stay silent.
        if (c.outcome == OV_OK && c.failedAtBefore == 0) {
            EXPECT_FALSE(log.contains("Marking s up")) << c.label;
        }
    }
}

// Unlike serverSetFailoverStatus, this call leaves the counters alone. The connection count and
// total start at 4 and 7, so a stray decrement would show.
TEST(Server, JustMarkDownChangesHealthOnly) {
    FixedServerClock clock(T);
    LogCapture log(LOG_TRACE);
    ServerPtr s(serverCreate());
    serverSetName(s.get(), "s");
    s->wlbCurWt = 3;
    s->currentConnectionsCount = 4;
    s->totalRequests = 7;
    serverSetFailoverStatusJustMarkDown(s.get(), OV_SERVER_ERROR);
    EXPECT_EQ(s->failedAt, T);
    EXPECT_EQ(s->wlbCurWt, 0);
    EXPECT_EQ(s->currentConnectionsCount, 4);
    EXPECT_EQ(s->totalRequests, 7);
    EXPECT_EQ(s->failedRequests, 0);
    EXPECT_TRUE(log.contains("ov_server: serverSetFailoverStatusJustMarkDown: Marking s down"));
    serverSetFailoverStatusJustMarkDown(s.get(), OV_OK);
    EXPECT_EQ(s->failedAt, 0);
    // The weight is refilled from the maximum, which is 1 by default as none was set here; the
    // earlier 3 does not come back.
    EXPECT_EQ(s->wlbCurWt, 1);
    // The up message has no space after "ov_server:", while the down message has one. The expected
    // text must follow that difference.
    EXPECT_TRUE(log.contains("ov_server:serverSetFailoverStatusJustMarkDown: Marking s up"));
}

TEST(Server, RandomSource) {
    // The seed is a global that successful draws advance, so it is set before each exact check. A
    // count of 0 or below returns 0 without a draw, and the seed is still 10 afterwards.
    SafetySeed = 10;
    EXPECT_EQ(getRandom(0, T), 0);
    EXPECT_EQ(getRandom(-3, T), 0);
    EXPECT_EQ(SafetySeed.load(), 10u);
    // With a count of 1 the only possible result is 0, but a draw still happens: 10 + 3571 = 3581.
    EXPECT_EQ(getRandom(1, T), 0);
    EXPECT_EQ(SafetySeed.load(), 3581u);
    SafetySeed = 99999;
    getRandom(5, T);
    // The seed wraps at 100000: 99999 + 3571 = 103570, which leaves 3570.
    EXPECT_EQ(SafetySeed.load(), (99999u + 3571u) % 100000u);
    for (int i = 0; i < 200; ++i) {
        const int32_t r = getRandom(7, T + i);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 7);
    }
}

// Returns a raw pointer on port 9080. The tests give it up when serverAddTransport returns 1 and
// destroy it themselves when it returns 0.
Transport* makeTransport(const char* host, const char* protocol) {
    Transport* t = transportCreate();
    transportSetHostname(t, host);
    transportSetPort(t, 9080);
    transportSetProtocol(t, protocol);
    return t;
}

TEST(Server, TransportsFiledByProtocol) {
    LogCapture log(LOG_TRACE);
    ServerPtr s(serverCreate());
    // The protocol is matched without regard to case: "http" and "HTTP" land in the same list, and
    // "hTTpS" is treated as secure.
    EXPECT_EQ(serverAddTransport(s.get(), makeTransport("127.0.0.1", "http"), nullptr, 0, nullptr, nullptr, 0, 0, 0),
              1);
    Transport* second = makeTransport("127.0.0.1", "HTTP");
    EXPECT_EQ(serverAddTransport(s.get(), second, nullptr, 0, nullptr, nullptr, 0, 0, 0), 1);
    EXPECT_EQ(serverGetTransportCount(s.get()), 2);
    ListElement* iter = nullptr;
    EXPECT_EQ(serverGetFirstTransport(s.get(), &iter), second);  // newest first
    EXPECT_NE(serverGetNextTransport(s.get(), &iter), nullptr);
    EXPECT_EQ(serverGetNextTransport(s.get(), &iter), nullptr);

    // Without a TLS kit the HTTPS transport is left out; the load goes on.
    EXPECT_EQ(serverAddTransport(s.get(), makeTransport("127.0.0.1", "hTTpS"), nullptr, 0, nullptr, nullptr, 0, 0, 0),
              1);
    // The return value of 1 does not prove that the transport was filed: the secure count is 0 and
    // the plain count is still 2. A caller that needs to know must look at the counts.
    EXPECT_EQ(serverGetSSLTransportCount(s.get()), 0);
    EXPECT_EQ(serverGetFirstSSLTransport(s.get(), &iter), nullptr);
    EXPECT_EQ(serverGetTransportCount(s.get()), 2);
    EXPECT_TRUE(log.contains("ov_server: serverAddTransport: Transport is secure. Initializing security"));
    EXPECT_TRUE(log.contains("ov_server: serverAddTransport: HTTPS Transport is skipped."));
}

TEST(Server, UnresolvableTransportIsRefused) {
    LogCapture log(LOG_ERROR);
    ServerPtr s(serverCreate());
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // local network.
    Transport* t = makeTransport("no-such-host.invalid", "HTTP");
    EXPECT_EQ(serverAddTransport(s.get(), t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(serverGetTransportCount(s.get()), 0);
    EXPECT_TRUE(log.contains("ov_server: serverAddTransport: Failed to initialize server address"));
    transportDestroy(t);  // still the caller's
}

// ---- Groups ---------------------------------------------------------------

TEST(ServerGroup, DefaultsAndSetters) {
    GroupPtr g(serverGroupCreate());
    ASSERT_TRUE(g);
    EXPECT_EQ(serverGroupGetRetryInterval(g.get()), 60);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(g.get()), 1);
    EXPECT_EQ(serverGroupGetLoadBalance(g.get()), LB_ROUND_ROBIN);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(g.get()), 1);
    EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), -1);
    EXPECT_EQ(serverGroupGetPostBufferSize(g.get()), 65536);
    EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(g.get()), -1);
    // The limit is given in KiB and stored in bytes, so 10 becomes 10240. Zero and negative values
    // are stored unscaled. 3000000 * 1024 = 3072000000 does not fit in 32 bits and is capped at
    // INT32_MAX.
    const struct { int32_t kib, stored; } limits[] = {{10, 10240}, {0, 0}, {-1, -1}, {-5, -5}, {3000000, INT32_MAX}};
    for (const auto& l : limits) {
        serverGroupSetPostSizeLimit(g.get(), l.kib);
        EXPECT_EQ(serverGroupGetPostSizeLimit(g.get()), l.stored) << l.kib;
    }
    EXPECT_STREQ(getLoadSchemeString(1), "Round Robin");
    EXPECT_STREQ(getLoadSchemeString(2), "Random");
    EXPECT_STREQ(getLoadSchemeString(7), "Unknown");
    EXPECT_EQ(serverGroupDestroy(nullptr), 1);
}

TEST(ServerGroup, AddServerAtHeadAndAffinity) {
    GroupPtr g(serverGroupCreate());
    for (const char* name : {"a", "b"}) {
        Server* s = serverCreate();
        serverSetName(s, name);
        serverGroupAddServer(g.get(), s);
    }
    // Affinity depends on clone IDs: a and b have none, and adding c with one is enough to turn
    // the answer to 1.
    EXPECT_EQ(serverGroupHasSessionAffinity(g.get()), 0);
    Server* c = serverCreate();
    serverSetName(c, "c");
    serverSetCloneID(c, "clone-c");
    serverGroupAddServer(g.get(), c);
    EXPECT_EQ(serverGroupHasSessionAffinity(g.get()), 1);
    EXPECT_EQ(serverGroupGetNumServers(g.get()), 3);
    std::vector<std::string> order;
    ListElement* iter = nullptr;
    // Each server is added at the head, so the walk gives the reverse of the order of adding.
    for (Server* s = serverGroupGetFirstServer(g.get(), &iter); s; s = serverGroupGetNextServer(g.get(), &iter))
        order.push_back(nameOf(s));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));

    // The cluster-address server replaces the one before (destroyed).
    serverGroupSetClusterAddrServer(g.get(), serverCreate());
    Server* addr = serverCreate();
    serverGroupSetClusterAddrServer(g.get(), addr);
    EXPECT_EQ(serverGroupGetClusterAddrServer(g.get()), addr);
}

TEST(ServerGroup, NameListsAreOwnedAndReplaced) {
    GroupPtr g = makeGroup({{"a"}, {"b"}});
    // The primary list is supplied before names are added, while the backup list comes into being
    // with its first name. Names also go in at the head, so b then a leaves a first.
    serverGroupSetPrimaryServerList(g.get(), listCreate());
    EXPECT_EQ(serverGroupAddPrimaryServerName(g.get(), "b"), 1);
    EXPECT_EQ(serverGroupAddPrimaryServerName(g.get(), "a"), 1);
    EXPECT_EQ(serverGroupAddBackupServerName(g.get(), "zz"), 1);  // list created here
    ListElement* iter = nullptr;
    EXPECT_STREQ(static_cast<const char*>(listGetHead(g->primaryServers, &iter)), "a");
    // Resolving replaces the name list (its names freed with it).
    List* resolved = listCreate();
    // The resolved list points to servers that the group already holds, and the test sets no
    // destroy function on it.
    listAddToTail(resolved, findServer(g.get(), "b"));
    serverGroupSetPrimaryServerList(g.get(), resolved);
    // The count is a field of its own and has to be set to match the new list.
    g->numPrimaryServers = 1;
    EXPECT_EQ(nameOf(serverGroupGetFirstPrimaryServer(g.get(), &iter)), "b");
    // With a primary list in place, the runtime walk covers that list alone: it gives b and then
    // ends, although a is also in the group.
    EXPECT_EQ(nameOf(serverGroupGetFirstRuntimeServer(g.get(), &iter)), "b");
    EXPECT_EQ(serverGroupGetNextRuntimeServer(g.get(), &iter), nullptr);
    // The backup name list is destroyed with the group.
}

// A primary list that exists but is empty is not the same as having none. Selection does not fall
// back on a and b, and "-" stands for no server under either scheme.
TEST(ServerGroup, EmptyPrimaryListSelectsNothing) {
    GroupPtr g = makeGroup({{"a"}, {"b"}});
    serverGroupSetPrimaryServerList(g.get(), listCreate());
    g->numPrimaryServers = 0;
    EXPECT_EQ(selectAndRecord(g.get(), T), "-");
    serverGroupSetLoadBalance(g.get(), LB_RANDOM);
    EXPECT_EQ(selectAndRecord(g.get(), T), "-");
}

// Positions count from 0, so 2 is c and 3 is past the end. A miss returns 0 and leaves rrIterator
// null instead of at its earlier place. makeGroup keeps the order of its definitions, unlike
// repeated calls of serverGroupAddServer.
TEST(ServerGroup, Positioning) {
    GroupPtr g = makeGroup({{"a"}, {"b"}, {"c"}});
    EXPECT_EQ(serverGroupGetServerIterator(g.get(), 2), 1);
    EXPECT_EQ(nameOf(static_cast<Server*>(g->rrIterator->data)), "c");
    EXPECT_EQ(serverGroupGetServerIterator(g.get(), 3), 0);
    EXPECT_EQ(g->rrIterator, nullptr);
    EXPECT_EQ(nameOf(serverGroupGetServer(g.get(), 1)), "b");
    EXPECT_EQ(serverGroupGetServer(g.get(), 3), nullptr);
}

struct StatusCase {
    const char* label;
    int64_t failedAt;
    int32_t retrying;
    int32_t curWt;
    int32_t maxConnections;
    int32_t current;
    int32_t ignoreWeights;
    int32_t expected;
};

// The connection limit outranks health: a server both down and at its limit reports
// SERVER_AT_LIMIT. Weight holds back only a server that is up; one that is due for a retry is
// selectable with weight 0 even when weights count.
TEST(ServerGroup, StatusTest) {
    const StatusCase cases[] = {
        {"up with weight", 0, 0, 1, 0, 0, 0, SERVER_SELECTABLE},
        {"up without weight", 0, 0, 0, 0, 0, 0, SERVER_NO_WEIGHT},
        {"up without weight, weights ignored", 0, 0, 0, 0, 0, 1, SERVER_SELECTABLE},
        {"down, not due", T - 10, 0, 0, 0, 0, 1, SERVER_DOWN},
        {"down, due", T - 60, 0, 0, 0, 0, 0, SERVER_SELECTABLE},
        {"down, due, being retried", T - 60, 1, 0, 0, 0, 1, SERVER_DOWN},
        {"at limit", 0, 0, 5, 2, 2, 1, SERVER_AT_LIMIT},
        {"down and at limit", T - 10, 0, 0, 1, 1, 1, SERVER_AT_LIMIT},
    };
    // The ages in the rows are measured against this clock: T - 60 is due under the interval of
    // 60, T - 10 is not.
    FixedServerClock clock(T);
    for (const auto& c : cases) {
        // Each row needs a fresh record because the check itself can set retrying.
        ServerPtr s(serverCreate());
        s->failedAt = c.failedAt;
        s->retrying = c.retrying;
        s->wlbCurWt = c.curWt;
        s->maxConnectionsCount = c.maxConnections;
        s->currentConnectionsCount = c.current;
        EXPECT_EQ(serverGroupCheckServerStatus(s.get(), 60, 0, c.ignoreWeights), c.expected) << c.label;
    }
}

// The check claims the retry as it answers: the first caller gets SERVER_SELECTABLE and sets
// retrying, so the next gets SERVER_DOWN. serverSetFailoverStatus clears the flag, so a caller
// that is let through must record its outcome.
TEST(ServerGroup, DueServerIsLetThroughOnce) {
    FixedServerClock clock(T);
    ServerPtr s(serverCreate());
    s->failedAt = T - 60;
    EXPECT_EQ(serverGroupCheckServerStatus(s.get(), 60, 0, 1), SERVER_SELECTABLE);
    EXPECT_EQ(s->retrying, 1);
    EXPECT_EQ(serverGroupCheckServerStatus(s.get(), 60, 0, 1), SERVER_DOWN);
}

TEST(ServerGroup, RandomUpPrimaryStartsAfterSkip) {
    FixedServerClock clock(T);
    GroupPtr g = makeGroup({{"a"}, {"b"}, {"c"}}, {"a", "b", "c"});
    ListElement* iter = nullptr;
    int32_t status = -1;
    // With 2 of 3 the walk starts at b, the second name; once b is down the same call moves on to
    // c.
    EXPECT_EQ(nameOf(serverGroupGetRandomUpPrimaryServer(g.get(), &iter, T, &status, 2, 3)), "b");
    findServer(g.get(), "b")->failedAt = T;
    iter = nullptr;
    EXPECT_EQ(nameOf(serverGroupGetRandomUpPrimaryServer(g.get(), &iter, T, &status, 2, 3)), "c");
    // A null iterator starts a new walk at a. The next calls pass over b, which is down, to c and
    // then wrap round to a.
    iter = nullptr;
    EXPECT_EQ(nameOf(serverGroupGetNextUpPrimaryServer(g.get(), &iter, T, &status)), "a");
    EXPECT_EQ(nameOf(serverGroupGetNextUpPrimaryServer(g.get(), &iter, T, &status)), "c");
    EXPECT_EQ(nameOf(serverGroupGetNextUpPrimaryServer(g.get(), &iter, T, &status)), "a");
    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(g.get()), 2);
}

// ---- Weight reduction at the end of a group ----------------------------

TEST(ServerGroupWeights, Gcd) {
    const struct {
        std::vector<int32_t> values;
        int32_t expected;
    } cases[] = {{{4, 0, 6}, 2}, {{0, 0}, 1}, {{7}, 7}, {{2, 4, 6}, 2}, {{3, 0}, 3}, {{9, 6, 15}, 3}};
    // Zeros are left out, so {4, 0, 6} gives 2. All zeros give 1, which keeps the result usable as
    // a divisor. Each row is copied so that gcdReduce works on an array of its own.
    for (auto c : cases) EXPECT_EQ(gcdReduce(c.values.data(), (int32_t)c.values.size()), c.expected);
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 5), 1);
}

// Weights are divided by their common divisor, so {2, 4, 6} becomes {1, 2, 3} and the ratios stay
// the same. A group of one is left as it is: {5} stays 5, though dividing by 5 would give 1.
TEST(ServerGroupWeights, Normalize) {
    const struct {
        std::vector<uint32_t> before, after;
    } cases[] = {{{2, 4, 6}, {1, 2, 3}}, {{3, 0}, {1, 0}}, {{0, 0}, {0, 0}}, {{4, 2}, {2, 1}}, {{5}, {5}}};
    for (const auto& c : cases) {
        std::vector<GroupMember> defs;
        for (size_t i = 0; i < c.before.size(); ++i)
            defs.push_back({std::string(1, static_cast<char>('a' + i)), c.before[i]});
        GroupPtr g = makeGroup(defs);
        // Capture starts after the group is built, so the check below sees only what the reduction
        // logs.
        LogCapture log(LOG_DEBUG);
        normalizeServerGroupWeights(g.get());
        for (size_t i = 0; i < c.after.size(); ++i)
            EXPECT_EQ(findServer(g.get(), defs[i].name)->wlbMaxWt, c.after[i]) << i;
        EXPECT_EQ(log.contains("normalizeServerGroupWeights"), c.before.size() > 1);
    }
}

// The flag set here is the one that makes serverSetFailoverStatus ignore a down mark. In a group
// of two both servers keep 0, since one can stand in for the other.
TEST(ServerGroupWeights, LoneServerIsAlwaysUp) {
    GroupPtr one = makeGroup({{"only"}});
    GroupPtr two = makeGroup({{"a"}, {"b"}});
    ensureLoneServerFailover(one.get());
    ensureLoneServerFailover(two.get());
    ensureLoneServerFailover(nullptr);
    EXPECT_EQ(findServer(one.get(), "only")->alwaysUp, 1);
    EXPECT_EQ(findServer(two.get(), "a")->alwaysUp, 0);
    EXPECT_EQ(findServer(two.get(), "b")->alwaysUp, 0);
}

}  // namespace
