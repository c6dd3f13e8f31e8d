// Slow start: a server that came up takes a share of new requests that
// follows its ramped weight (round robin exactly, random by its draws),
// requests its session binds to it are not held back, a ramp never refuses
// a request an up server could take, and a group without a ramp keeps its
// order.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib_mutex.h"
#include "ov_result.h"
#include "ov_server_slow_start.h"
#include "readable_name.h"
#include "server_fixtures.h"

namespace {

constexpr int64_t T = 1'700'000'000;
constexpr int32_t RAMP = 10;

struct Shares {
    int ramping = 0;
    int all = 0;
};

// Picks of every second of the ramp of B (up since T) in a group of
// A and B of weight `weight` each.
std::map<int, Shares> picksOverTheRamp(int32_t scheme, uint32_t weight, int picksPerSecond) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", weight}, {"B", weight}});
    group->loadBalance = scheme;
    group->slowStart = RAMP;
    startRoundRobinAtFirst(group.get());
    serverNoteUp(findServer(group.get(), "B"), T);
    std::map<int, Shares> bySecond;
    for (int second = 0; second <= RAMP; ++second) {
        clock.set(T + second);
        for (int i = 0; i < picksPerSecond; ++i) {
            const std::string name = selectAndRecord(group.get(), T + second * 1000 + i);
            EXPECT_NE(name, "-");
            bySecond[second].all++;
            if (name == "B") bySecond[second].ramping++;
        }
    }
    return bySecond;
}

double share(const Shares& s) { return s.all ? static_cast<double>(s.ramping) / s.all : 0.0; }

// The share of B's ramped weight f against A's full one: f / (1 + f).
double expectedShare(int second) {
    const double f = static_cast<double>(second) / RAMP;
    return f / (1.0 + f);
}

struct RampCase {
    const char* label;
    int32_t scheme;
    uint32_t weight;
    int picksPerSecond;
    double tolerance;  // of each second's share
};
void PrintTo(const RampCase& c, std::ostream* os) { *os << c.label; }

class SlowStartRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(SlowStartRamp, ShareOfNewRequestsFollowsTheRampedWeight) {
    const RampCase& c = GetParam();
    const auto bySecond = picksOverTheRamp(c.scheme, c.weight, c.picksPerSecond);
    Shares firstHalf, secondHalf;
    for (int second = 0; second < RAMP; ++second) {
        Shares& half = second < RAMP / 2 ? firstHalf : secondHalf;
        half.ramping += bySecond.at(second).ramping;
        half.all += bySecond.at(second).all;
        EXPECT_NEAR(share(bySecond.at(second)), expectedShare(second), c.tolerance) << "second " << second;
    }
    EXPECT_EQ(bySecond.at(0).ramping, 0) << "no share at the start of the ramp";
    EXPECT_LT(share(firstHalf), share(secondHalf));
    EXPECT_LT(share(secondHalf), 0.5);
    // Over: the full weight again.
    EXPECT_NEAR(share(bySecond.at(RAMP)), 0.5, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SlowStartRamp,
                         ::testing::Values(RampCase{"round robin", LB_ROUND_ROBIN, 1, 200, 0.02},
                                           RampCase{"round robin weight 3", LB_ROUND_ROBIN, 3, 200, 0.02},
                                           RampCase{"random", LB_RANDOM, 1, 1500, 0.05}),
                         ReadableName());

// Names of `picks` round-robin selections.
std::string sequence(ServerGroup* group, int picks, int64_t when) {
    std::string out;
    for (int i = 0; i < picks; ++i) out += selectAndRecord(group, when);
    return out;
}

TEST(SlowStart, GroupWithoutRampingServerKeepsItsOrder) {
    FixedServerClock clock(T);
    std::string orders[2];
    for (int32_t slowStart : {0, RAMP}) {
        GroupPtr group = makeGroup({{"A", 3}, {"B", 1}, {"C", 1}});
        group->slowStart = slowStart;
        startRoundRobinAtFirst(group.get());
        // Up since before the ramp's length: its ramp is over.
        serverNoteUp(findServer(group.get(), "B"), T - RAMP);
        orders[slowStart ? 1 : 0] = sequence(group.get(), 45, T);
    }
    EXPECT_EQ(orders[0], std::string("ABCAACABAABCAAA") + "ABCAACABAABCAAA" + "ABCAACABAABCAAA");
    EXPECT_EQ(orders[1], orders[0]);
}

TEST(SlowStart, ServerThereAtStartDoesNotRamp) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}});
    group->slowStart = RAMP;
    startRoundRobinAtFirst(group.get());
    EXPECT_EQ(sequence(group.get(), 6, T), "ABABAB");
    EXPECT_EQ(serverSlowStartPermille(findServer(group.get(), "B"), RAMP, T), SLOW_START_FULL);
}

TEST(SlowStart, AffinityRequestsReachARampingServer) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A", 1, "x"}, {"B", 1, "y"}}, {"A", "B"});
    group->slowStart = RAMP;
    Server* b = findServer(group.get(), "B");
    serverNoteUp(b, T);
    for (int i = 0; i < 5; ++i) {
        IdList ids({"y"});
        int32_t status = -1, failover = -1;
        EXPECT_EQ(nameOf(serverGroupFindClone(group.get(), ids.list, T, &status, &failover)), "B");
        EXPECT_EQ(failover, 0);
        serverGroupDecrementAffinityServer(group.get(), b);
        recordOutcome(group.get(), b, OV_OK);
    }
    EXPECT_EQ(serverAffinityHits(b), 5);
}

class RampAlone : public ::testing::TestWithParam<int32_t> {};

// The only server up is at the very start of its ramp: it still takes
// every request.
TEST_P(RampAlone, OnlyUpServerTakesRequestsAtTheStartOfItsRamp) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}});
    group->loadBalance = GetParam();
    group->slowStart = RAMP;
    findServer(group.get(), "A")->failedAt = T;
    serverNoteUp(findServer(group.get(), "B"), T);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(selectAndRecord(group.get(), T + i), "B") << i;
}

INSTANTIATE_TEST_SUITE_P(Schemes, RampAlone, ::testing::Values(LB_ROUND_ROBIN, LB_RANDOM), [](const auto& info) {
    return std::string(info.param == LB_RANDOM ? "Random" : "RoundRobin");
});

TEST(SlowStart, MarkingUpStartsTheRamp) {
    FixedServerClock clock(T);
    GroupPtr group = makeGroup({{"A"}, {"B"}});
    group->slowStart = RAMP;
    group->retryInterval = 60;
    Server* b = findServer(group.get(), "B");
    EXPECT_EQ(serverUpSince(b), 0);
    b->currentConnectionsCount = 1;
    recordOutcome(group.get(), b, OV_SERVER_ERROR);
    ASSERT_TRUE(serverIsMarkedDown(b));
    clock.set(T + 100);
    b->currentConnectionsCount = 1;
    recordOutcome(group.get(), b, OV_OK);  // the retry succeeded
    EXPECT_FALSE(serverIsMarkedDown(b));
    EXPECT_EQ(serverUpSince(b), T + 100);
    EXPECT_EQ(serverSlowStartPermille(b, RAMP, T + 103), 300u);

    // A 503 shows a down server alive: its ramp starts as well.
    recordOutcome(group.get(), b, OV_SERVER_ERROR);
    clock.set(T + 200);
    {
        MutexGuard lock(group->mutex);
        serverMarkAlive(b);
    }
    EXPECT_EQ(serverUpSince(b), T + 200);
    // A success while up leaves it alone.
    clock.set(T + 205);
    b->currentConnectionsCount = 1;
    recordOutcome(group.get(), b, OV_OK);
    EXPECT_EQ(serverUpSince(b), T + 200);
}

}  // namespace
