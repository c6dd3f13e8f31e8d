// Load-balancing selection: exact round-robin orders for given weights,
// down servers and their single retry probe, backup fallback in file order,
// connection limits, random selection, weight refill and affinity weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib_mutex.h"
#include "log_capture.h"
#include "ov_list.h"
#include "ov_result.h"
#include "readable_name.h"
#include "server_fixtures.h"

namespace {

// Checks which server of a group gets a request, and how weights, down marks and connection counts
// steer that choice. A test builds a group with makeGroup, sets fields on its servers directly,
// then selects servers and compares names, statuses or counters. Selecting a server takes up one
// of its connections and recordOutcome ends the attempt, so leaving the outcome out keeps the
// server occupied; selectAndRecord does both. FixedServerClock holds the server clock still, so a
// down server becomes due only when a test moves the time. Tests that compare a whole round-robin
// order call startRoundRobinAtFirst beforehand, because the order depends on the group's position.
constexpr int64_t T = 1'700'000'000;

// Names of `picks` selections, each recorded as a success.
std::string sequence(ServerGroup* group, int picks) {
    std::string out;
    // A selection that finds no server adds "-", so with one-letter server names the string holds
    // exactly one character per pick and can be searched by position or count.
    for (int i = 0; i < picks; ++i) out += selectAndRecord(group, T);
    return out;
}

// The period is longer than one refill round when a round ends with the position away from the
// first server. Only when weights and position are both back at their start does the order repeat.
struct OrderCase {
    const char* label;
    std::vector<GroupMember> servers;
    bool normalize;
    const char* period;  // one full period of the order, starting at the first server
};
// GoogleTest finds this overload by argument lookup and prints the label in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class RoundRobinOrder : public ::testing::TestWithParam<OrderCase> {};

// Every request moves the group's position once; a server out of weight is
// passed over privately by that request; when no server has weight left
// all are refilled at once.
TEST_P(RoundRobinOrder, FollowsWeights) {
    const OrderCase& c = GetParam();
    FixedServerClock clock(T);
    GroupPtr group = makeGroup(c.servers);
    if (c.normalize) normalizeServerGroupWeights(group.get());
    startRoundRobinAtFirst(group.get());
    const std::string period = c.period;
    // Three periods in a row show that one period really returns the group to its starting state;
    // a leftover weight or a shifted position would change the second or third.
    EXPECT_EQ(sequence(group.get(), static_cast<int>(period.size()) * 3), period + period + period);
}

// Trace of 3:1:1: the first refill gives A, B, C, A, and the fifth request starts at B, passes B
// and C and takes the last weight of A. The sixth starts at C after a refill and the round reads
// CABAA; the next starts at B and reads BCAAA. That is 15 picks before a round starts at A again.
INSTANTIATE_TEST_SUITE_P(Weights, RoundRobinOrder,
                         ::testing::Values(OrderCase{"3:1:1", {{"A", 3}, {"B", 1}, {"C", 1}}, false, "ABCAACABAABCAAA"},
                                           OrderCase{"4:2 reduced to 2:1", {{"A", 4}, {"B", 2}}, true, "ABABAA"},
                                           OrderCase{"1:2", {{"A", 1}, {"B", 2}}, false, "ABBBAB"},
                                           OrderCase{"1:1:1", {{"A", 1}, {"B", 1}, {"C", 1}}, false, "ABC"},
                                           OrderCase{"zero weight never chosen", {{"A", 0}, {"B", 1}}, false, "B"}),
                         [](const auto& info) {
                             std::string name = info.param.label;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Unreduced weights 4:2 would also give the order ABABAA, so the order alone cannot show the
// reduction. The stored maxima are therefore compared here: both are divided by their common
// divisor 2.
TEST(RoundRobin, WeightsReducedToTwoToOne) {
    GroupPtr group = makeGroup({{"A", 4}, {"B", 2}});
    normalizeServerGroupWeights(group.get());
    EXPECT_EQ(findServer(group.get(), "A")->wlbMaxWt, 2u);
    EXPECT_EQ(findServer(group.get(), "B")->wlbMaxWt, 1u);
}

TEST(RoundRobin, DownServerSkippedUntilDueThenProbedOnce) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}});
    group->retryInterval = 60;
    startRoundRobinAtFirst(group.get());
    Server* b = findServer(group.get(), "B");
    b->currentConnectionsCount = 1;  // an attempt in progress that fails
    // The failure is stamped with the fixed clock, which makes T + 60 the first moment the probe
    // is due with a retryInterval of 60.
    recordOutcome(group.get(), b, OV_SERVER_ERROR);
    ASSERT_EQ(b->failedAt, T);

    // One second before the interval ends B must still be left out; 12 picks would otherwise reach
    // it about four times.
    clock.set(T + 59);
    const std::string before = sequence(group.get(), 12);
    EXPECT_EQ(before.find('B'), std::string::npos) << before;

    // Due: exactly one request goes to B while its outcome is outstanding.
    clock.set(T + 60);
    int probes = 0;
    for (int i = 0; i < 12; ++i) {
        FakeRequest request;
        int32_t status = -1;
        Server* s = NewserverGroupSelectServer(group.get(), T + 60, &status, &request);
        ASSERT_NE(s, nullptr);
        // The outcome of B is held back on purpose: its retrying flag stays set, and that is what
        // keeps the other 11 requests away. A and C are recorded at once so that they stay free
        // for further picks.
        if (s == b)
            ++probes;
        else
            recordOutcome(group.get(), s, OV_OK);
    }
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(b->retrying, 1);
    EXPECT_EQ(b->wlbCurWt, -1);  // the probe consumed weight

    // The successful outcome ends the probe: the down mark is cleared and the weight goes from -1
    // to a usable 1. B then has its normal share again, 2 of the next 6 picks among three equal
    // servers.
    recordOutcome(group.get(), b, OV_OK);
    EXPECT_EQ(b->failedAt, 0);
    EXPECT_EQ(b->wlbCurWt, 1);
    const std::string after = sequence(group.get(), 6);
    EXPECT_EQ(std::count(after.begin(), after.end(), 'B'), 2) << after;
}

TEST(RoundRobin, PickOnDownServerMovesOnWithinTheCall) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}});
    // The failure is one second old, so this relies on the group's default retryInterval being
    // longer than that; otherwise B would be due and could be picked as a probe.
    findServer(group.get(), "B")->failedAt = T - 1;
    serverGroupGetServerIterator(group.get(), 0);  // the next pick lands on B
    int32_t status = -1;
    // The status must describe the server finally returned, not B, which was tested and rejected
    // first in the same call.
    EXPECT_EQ(selectAndRecord(group.get(), T, OV_OK, &status), "C");
    EXPECT_EQ(status, SERVER_SELECTABLE);
}

TEST(RoundRobin, RetriesOfOneRequestWalkOnPrivately) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}});
    startRoundRobinAtFirst(group.get());
    // One request object serves all three attempts, because it carries the private position from
    // which the next attempt walks on. A new object per attempt would move the group's position
    // each time.
    FakeRequest request;
    int32_t status = -1;
    std::string names;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Server* s = NewserverGroupSelectServer(group.get(), T, &status, &request);
        names += nameOf(s);
        recordOutcome(group.get(), s, OV_RETRY);
    }
    EXPECT_EQ(names, "ABC");
    // The group's position moved once, for the request's first pick.
    EXPECT_EQ(nameOf(static_cast<Server*>(group->rrIterator->data)), "A");
}

TEST(RoundRobin, MissingRequestIsRefused) {
    LogCapture log(LOG_ERROR);
    GroupPtr group = makeGroup({{"A"}});
    int32_t status = -1;
    // An empty RoundRobinState carries no request to keep a private position in, so the call
    // returns null and logs an error instead of choosing a server.
    EXPECT_EQ(NewserverGroupNextRoundRobinServer(group.get(), T, &status, RoundRobinState{}), nullptr);
    EXPECT_TRUE(log.contains("NewserverGroupNextRoundRobin : Null request"));
}

TEST(RoundRobin, AllWeightsZeroFallsBackToBackups) {
    LogCapture log(LOG_ERROR);
    FixedServerClock clock(T);
    // The second list names the primaries and the third the backups. K has weight 0 as well, which
    // shows that backups are taken in list order without regard to weight.
    GroupPtr group = makeGroup({{"A", 0}, {"B", 0}, {"K", 0}}, {"A", "B"}, {"K"});
    EXPECT_EQ(selectAndRecord(group.get(), T), "K");
    EXPECT_TRUE(
        log.contains("NewserverGroupNextRoundRobinServer: Failed to find a server in group "
                     "cluster"));
    // Random selection ignores weights, so the same zero-weight primaries can now be chosen and
    // the backup is no longer needed.
    serverGroupSetLoadBalance(group.get(), LB_RANDOM);
    const std::string picks = sequence(group.get(), 10);
    EXPECT_EQ(picks.find('K'), std::string::npos) << picks;
}

// The names in down and busy are looked up in the group built by the test, so they must match its
// servers. An expected "-" means that no server is returned.
struct BackupCase {
    const char* label;
    int32_t loadBalance;
    std::vector<std::string> down;
    std::vector<std::string> busy;  // at their connection limit
    const char* expected;
    int32_t status;
};
void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.label; }

class BackupFallback : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupFallback, UsesBackupsInFileOrder) {
    const BackupCase& c = GetParam();
    FixedServerClock clock(T);
    // The fourth value of a server is its connection limit: K1 and K2 accept one connection each,
    // and K3 has no limit set. Only K1 and K2 can therefore be made busy by a count of 1.
    GroupPtr group =
        makeGroup({{"P1"}, {"P2"}, {"K1", 1, "", 1}, {"K2", 1, "", 1}, {"K3"}}, {"P1", "P2"}, {"K1", "K2", "K3"});
    group->loadBalance = c.loadBalance;
    startRoundRobinAtFirst(group.get());
    for (const auto& name : c.down) findServer(group.get(), name)->failedAt = T - 1;
    for (const auto& name : c.busy) findServer(group.get(), name)->currentConnectionsCount = 1;
    FakeRequest request;
    int32_t status = -1;
    Server* s = NewserverGroupSelectServer(group.get(), T, &status, &request);
    EXPECT_EQ(nameOf(s), c.expected);
    EXPECT_EQ(status, c.status);
    // No outcome is recorded in this test, so the connection is still open and totalRequests is
    // already 1: requests are counted when the server is selected, not when the attempt ends.
    if (s) {
        EXPECT_EQ(s->currentConnectionsCount, c.busy.empty() ? 1 : 1);
        EXPECT_EQ(s->totalRequests, 1);
    }
}

// The last two cases fix the status when nothing is found. With K1 and K2 at their limit but the
// others down, the answer is SERVER_DOWN, so a mix of reasons is not reported as SERVER_AT_LIMIT.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupFallback,
    ::testing::Values(BackupCase{"primaries up", LB_ROUND_ROBIN, {}, {}, "P1", SERVER_SELECTABLE},
                      BackupCase{"primaries down", LB_ROUND_ROBIN, {"P1", "P2"}, {}, "K1", SERVER_SELECTABLE},
                      BackupCase{"first backup down", LB_ROUND_ROBIN, {"P1", "P2", "K1"}, {}, "K2", SERVER_SELECTABLE},
                      BackupCase{"first backup busy", LB_ROUND_ROBIN, {"P1", "P2"}, {"K1"}, "K2", SERVER_SELECTABLE},
                      BackupCase{
                          "random, first backup down", LB_RANDOM, {"P1", "P2", "K1"}, {}, "K2", SERVER_SELECTABLE},
                      BackupCase{"all down", LB_ROUND_ROBIN, {"P1", "P2", "K1", "K2", "K3"}, {}, "-", SERVER_DOWN},
                      BackupCase{"down or busy", LB_ROUND_ROBIN, {"P1", "P2", "K3"}, {"K1", "K2"}, "-", SERVER_DOWN}),
    ReadableName());

class ConnectionLimit : public ::testing::TestWithParam<int32_t> {};

TEST_P(ConnectionLimit, EveryServerAtLimitGivesReasonThree) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "", 1}, {"B", 1, "", 1}});
    group->loadBalance = GetParam();
    std::map<std::string, int> taken;
    // Neither attempt is ended, so each pick uses up the single connection of its server. The
    // names are counted in a map because random selection may return A and B in either order.
    for (int i = 0; i < 2; ++i) {
        FakeRequest request;
        int32_t status = -1;
        taken[nameOf(NewserverGroupSelectServer(group.get(), T, &status, &request))]++;
    }
    EXPECT_EQ(taken, (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
    FakeRequest request;
    int32_t status = -1;
    EXPECT_EQ(NewserverGroupSelectServer(group.get(), T, &status, &request), nullptr);
    EXPECT_EQ(status, SERVER_AT_LIMIT);
    // Ending one attempt frees its server again.
    recordOutcome(group.get(), findServer(group.get(), "B"), OV_OK);
    // A still holds its connection, so B is the only possible answer under both schemes.
    EXPECT_EQ(selectAndRecord(group.get(), T), "B");
}

INSTANTIATE_TEST_SUITE_P(Schemes, ConnectionLimit, ::testing::Values(LB_ROUND_ROBIN, LB_RANDOM), [](const auto& info) {
    return std::string(info.param == LB_RANDOM ? "Random" : "RoundRobin");
});

TEST(Random, NeverReturnsDownServerAndSpreads) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}, {"D"}});
    group->loadBalance = LB_RANDOM;
    findServer(group.get(), "C")->failedAt = T - 1;
    std::map<std::string, int> counts;
    // The server clock stays at T while the time passed to the selection changes from pick to
    // pick.
    for (int i = 0; i < 600; ++i) counts[selectAndRecord(group.get(), T + i % 7)]++;
    EXPECT_EQ(counts.count("C"), 0u);
    EXPECT_EQ(counts.count("-"), 0u);
    // Three servers share 600 picks, about 200 each; the bound of 100 leaves wide room for chance
    // while still catching a server that is hardly ever drawn.
    for (const char* name : {"A", "B", "D"}) EXPECT_GT(counts[name], 100) << name;
    // Weights play no part in random selection.
    EXPECT_EQ(findServer(group.get(), "A")->wlbCurWt, 0);
}

TEST(Random, AllDownTestsEachServerOnce) {
    FixedServerClock clock(T);
    LogCapture log(LOG_STATS);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}});
    group->loadBalance = LB_RANDOM;
    for (const char* name : {"A", "B", "C"}) findServer(group.get(), name)->failedAt = T - 1;
    int32_t status = -1;
    // The random step is called directly, without the backup fallback around it. Three status
    // checks for three servers show that a rejected server is not drawn again and that the search
    // ends.
    EXPECT_EQ(serverGroupNextRandomServer(group.get(), T, &status), nullptr);
    EXPECT_EQ(status, SERVER_DOWN);
    EXPECT_EQ(log.count("serverGroupCheckServerStatus: Checking status of"), 3);
    EXPECT_TRUE(log.contains("serverGroupNextRandomServer: Failed to find a server"));
}

TEST(Weights, RefillPaysBackDebt) {
    GroupPtr group = makeGroup({{"A", 2}, {"B", 5}, {"D", 4}});
    // A needs two rounds to become positive: -3 + 2 is still -1, and -3 + 4 is 1. Servers that are
    // up get the same number of rounds, which keeps their weights in proportion.
    findServer(group.get(), "A")->wlbCurWt = -3;
    findServer(group.get(), "D")->failedAt = T;
    {
        MutexGuard lock(group->mutex);
        EXPECT_EQ(assureWeightsValid(group.get()), 1);
    }
    EXPECT_EQ(findServer(group.get(), "A")->wlbCurWt, 1);   // -3 + 2 * 2
    EXPECT_EQ(findServer(group.get(), "B")->wlbCurWt, 10);  // 0 + 2 * 5
    EXPECT_EQ(findServer(group.get(), "D")->wlbCurWt, 0);   // down servers keep theirs
    MutexGuard lock(group->mutex);
    EXPECT_EQ(weights_need_reset(group.get()), 0);
}

TEST(Weights, UnusedWeightIsNotPiledUp) {
    FixedServerClock clock(T);
    // K is a backup and gets no picks while A and B are up, yet refills reach it too. Each round
    // of A and B lasts 3 picks; adding 3 to K every time would bring it to 30 instead of its
    // maximum of 3.
    GroupPtr group = makeGroup({{"A", 2}, {"B", 1}, {"K", 3}}, {"A", "B"}, {"K"});
    startRoundRobinAtFirst(group.get());
    sequence(group.get(), 30);  // ten refills
    EXPECT_EQ(findServer(group.get(), "K")->wlbCurWt, 3);
}

struct AffinityCase {
    int32_t loadBalance;
    int32_t ignoreAffinityRequests;
    int32_t weightAfter;
};

TEST(Weights, AffinityRequestsConsumeWeightOnlyWhenNotIgnored) {
    // Weight falls from 2 to 1 only under round robin with ignoreAffinityRequests at 0. The
    // affinity counter rises in each of the four cases, whatever happens to the weight.
    const AffinityCase cases[] = {{LB_ROUND_ROBIN, 1, 2}, {LB_ROUND_ROBIN, 0, 1}, {LB_RANDOM, 0, 2}, {LB_RANDOM, 1, 2}};
    for (const auto& c : cases) {
        GroupPtr group = makeGroup({{"A", 3}, {"B", 3}});
        group->loadBalance = c.loadBalance;
        group->ignoreAffinityRequests = c.ignoreAffinityRequests;
        Server* a = findServer(group.get(), "A");
        a->wlbCurWt = 2;
        serverGroupDecrementAffinityServer(group.get(), a);
        EXPECT_EQ(a->wlbCurWt, c.weightAfter) << c.loadBalance << c.ignoreAffinityRequests;
        EXPECT_EQ(a->affinityRequests, 1);
    }
}

}  // namespace

namespace {

// A request record that also remembers the servers its attempts went to.
struct RetryingRequest {
    ListElement* rrPosition = nullptr;
    int32_t rrCount = 0;
    TriedServers tried;
};

// The length of afterFirst also sets how many further picks the test makes, one per character, so
// it must not be empty.
struct RetryCase {
    const char* label;
    int32_t scheme;
    const char* down;        // a server marked down, not yet due, or ""
    const char* afterFirst;  // what the request's further picks give, in order ("?": any server)
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.label; }

class RetryPicks : public ::testing::TestWithParam<RetryCase> {};

// The first pick of a request goes to A whatever the weights; each further
// pick of the same request goes to a server it has not tried while one can
// take it, even when only the tried ones have weight left, and only then to
// one it has tried.
TEST_P(RetryPicks, FurtherAttemptsPreferServersNotTriedYet) {
    const RetryCase& c = GetParam();
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}, {"C"}});
    group->loadBalance = c.scheme;
    startRoundRobinAtFirst(group.get());
    if (*c.down) findServer(group.get(), c.down)->failedAt = T - 1;
    // Only A has weight: B and C used theirs for other requests.
    for (const char* name : {"A", "B", "C"}) findServer(group.get(), name)->wlbCurWt = 0;
    // By weight alone A would win every further pick, so an answer of B or C can only come from
    // the preference for untried servers.
    findServer(group.get(), "A")->wlbCurWt = 5;
    RetryingRequest request;
    request.tried.add(findServer(group.get(), "A"));
    // The count and position imitate a request whose first pick is done. Selection then walks on
    // from A privately instead of taking a new start from the group's position.
    request.rrCount = 1;
    ListElement* iter = nullptr;
    serverGroupGetFirstRuntimeServer(group.get(), &iter);
    request.rrPosition = iter;  // the first pick was A
    std::string picks;
    for (size_t i = 0; i < std::strlen(c.afterFirst); ++i) {
        int32_t status = -1;
        Server* s = NewserverGroupSelectServer(group.get(), T, &status, &request);
        picks += s ? nameOf(s) : "-";
        if (s) {
            // The server is added before the next pick so that it counts as tried; a null result
            // has nothing to add or record and only leaves "-" in the string.
            request.tried.add(s);
            recordOutcome(group.get(), s, OV_SERVER_BUSY);
        }
    }
    // Picks of "CBA" become "BC?": the first two are sorted and the last is masked. A final "-" is
    // kept, so a request that found no server still fails the comparison.
    if (c.scheme == LB_RANDOM) {
        // Random order among the untried ones, then any of the tried ones.
        std::string sorted = picks.substr(0, picks.size() - 1);
        std::sort(sorted.begin(), sorted.end());
        picks = sorted + (picks.back() == '-' ? '-' : '?');
    }
    EXPECT_EQ(picks, c.afterFirst);
}

INSTANTIATE_TEST_SUITE_P(Schemes, RetryPicks,
                         ::testing::Values(RetryCase{"RoundRobinUntriedFirst", LB_ROUND_ROBIN, "", "BCA"},
                                           RetryCase{"RoundRobinSkipsTheDownOne", LB_ROUND_ROBIN, "B", "CA"},
                                           RetryCase{"RandomUntriedFirst", LB_RANDOM, "", "BC?"}),
                         ReadableName());

}  // namespace
