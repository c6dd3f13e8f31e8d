// Drain: a draining server takes only the requests its sessions name; round
// robin, random, backups and the replacement of an affinity server leave
// it out; when every server drains no server is found, as when all are
// down.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ov_result.h"
#include "ov_server_drain.h"
#include "readable_name.h"
#include "server_fixtures.h"

namespace {

// Checks that a server marked with serverSetDraining gets no new requests but still serves
// sessions that name it by clone id. New requests go through selectAndRecord, sessions through
// serverGroupFindClone, and both run against small groups where one server is draining. Where a
// server must be unavailable for another reason, failedAt is set to just before the fixed clock,
// so that draining and being down can be told apart or compared.
constexpr int64_t T = 1'700'000'000;

class DrainScheme : public ::testing::TestWithParam<int32_t> {};

TEST_P(DrainScheme, NewRequestsNeverReachTheDrainingServer) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 2, "y"}, {"C", 1, "z"}}, {"A", "B", "C"});
    group->loadBalance = GetParam();
    startRoundRobinAtFirst(group.get());
    serverSetDraining(findServer(group.get(), "B"), true);
    std::map<std::string, int> counts;
    // A and C have equal weights and share the 300 picks, about 150 each, so more than 100 is
    // expected under both schemes.
    for (int i = 0; i < 300; ++i) counts[selectAndRecord(group.get(), T + i)]++;
    EXPECT_EQ(counts.count("B"), 0u);
    EXPECT_EQ(counts.count("-"), 0u);
    EXPECT_GT(counts["A"], 100);
    EXPECT_GT(counts["C"], 100);

    serverSetDraining(findServer(group.get(), "B"), false);
    // The counts start afresh because B is now expected. It gets about 150 picks by its weight of
    // 2 in 4 under round robin, but about 100 under random, which ignores weights; 60 is low
    // enough for both.
    counts.clear();
    for (int i = 0; i < 300; ++i) counts[selectAndRecord(group.get(), T + i)]++;
    EXPECT_GT(counts["B"], 60) << "back in the rotation once undrained";
}

TEST_P(DrainScheme, EveryServerDrainingFindsNoServerAsWhenAllAreDown) {
    FixedServerClock clock(T);
    GroupPtr drained = makeGroup({{"A"}, {"B"}});
    GroupPtr down = makeGroup({{"A"}, {"B"}});
    // Both groups use the same scheme and differ only in why their servers are unavailable, so the
    // two results can be compared directly.
    for (ServerGroup* group : {drained.get(), down.get()}) group->loadBalance = GetParam();
    for (const char* name : {"A", "B"}) {
        serverSetDraining(findServer(drained.get(), name), true);
        findServer(down.get(), name)->failedAt = T - 1;
    }
    int32_t drainedStatus = SERVER_SELECTABLE, downStatus = SERVER_SELECTABLE;
    EXPECT_EQ(selectAndRecord(drained.get(), T, 0, &drainedStatus), "-");
    EXPECT_EQ(selectAndRecord(down.get(), T, 0, &downStatus), "-");
    // Neither is reported as "every server at its limit" (a busy answer).
    EXPECT_NE(drainedStatus, SERVER_AT_LIMIT);
    EXPECT_NE(downStatus, SERVER_AT_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Schemes, DrainScheme, ::testing::Values(LB_ROUND_ROBIN, LB_RANDOM), [](const auto& info) {
    return std::string(info.param == LB_RANDOM ? "Random" : "RoundRobin");
});

TEST(Drain, SessionsOfTheDrainingServerStillReachIt) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 1, "y"}}, {"A", "B"});
    Server* b = findServer(group.get(), "B");
    serverSetDraining(b, true);
    for (int i = 0; i < 3; ++i) {
        IdList ids({"y"});
        int32_t status = -1, failover = -1;
        // The id "y" belongs to B, so the lookup returns B although it is draining, and failover
        // stays 0 because no replacement was made.
        EXPECT_EQ(serverGroupFindClone(group.get(), ids.list, T + i, &status, &failover), b);
        EXPECT_EQ(failover, 0);
        // The clock moves after the lookup, so the final stamp of T + 2 can only come from the
        // calls below it. A served no session and keeps 0.
        clock.set(T + i);
        serverGroupDecrementAffinityServer(group.get(), b);
        recordOutcome(group.get(), b, OV_OK);
    }
    EXPECT_EQ(serverLastAffinity(b), T + 2);
    EXPECT_EQ(serverLastAffinity(findServer(group.get(), "A")), 0);
}

struct ReplacementCase {
    const char* label;
    int32_t failoverToNext;
};
void PrintTo(const ReplacementCase& c, std::ostream* os) { *os << c.label; }

class DrainReplacement : public ::testing::TestWithParam<ReplacementCase> {};

// The session's server is down: its replacement is never a draining one.
TEST_P(DrainReplacement, ReplacementOfADownAffinityServerSkipsDrainingOnes) {
    FixedServerClock clock(T);
    // A random replacement could miss B by luck in one try; over 20 rounds that is very unlikely.
    // The group is rebuilt each time so that no round inherits state from the one before.
    for (int round = 0; round < 20; ++round) {
        GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 1, "y"}, {"C", 1, "z"}}, {"A", "B", "C"});
        // With 1 the replacement is the next server after A, which would be B; it has to be passed
        // over to reach C. With 0 it is drawn at random from the others.
        group->failoverToNext = GetParam().failoverToNext;
        findServer(group.get(), "A")->failedAt = T - 1;
        serverSetDraining(findServer(group.get(), "B"), true);
        IdList ids({"x"});
        int32_t status = -1, failover = -1;
        EXPECT_EQ(nameOf(serverGroupFindClone(group.get(), ids.list, T + round, &status, &failover)), "C");
        EXPECT_EQ(failover, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainReplacement,
                         ::testing::Values(ReplacementCase{"random replacement", 0},
                                           ReplacementCase{"next replacement", 1}),
                         ReadableName());

TEST(Drain, DrainingBackupIsPassedOver) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"K1"}, {"K2"}}, {"A"}, {"K1", "K2"});
    findServer(group.get(), "A")->failedAt = T - 1;
    // K1 is up and first in the backup list, so draining is the only reason for the choice to fall
    // on K2.
    serverSetDraining(findServer(group.get(), "K1"), true);
    EXPECT_EQ(selectAndRecord(group.get(), T), "K2");
}

}  // namespace
