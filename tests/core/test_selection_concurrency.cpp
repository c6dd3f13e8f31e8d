// Many threads selecting servers of one group and recording the outcomes of
// their attempts at the same time: afterwards every counter adds up and no
// weight has run away.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_result.h"
#include "readable_name.h"
#include "server_fixtures.h"

namespace {

// Runs eight threads that select servers of one shared group and record outcomes, then compares
// the group's counters with what the threads counted themselves. Each thread fills its own Totals,
// and these are added up only after the join, so the group is the only state they contend for.
// Each selection is followed by exactly one serverSetFailoverStatus call, which is what lets the
// final sums be exact whatever the interleaving.
constexpr int64_t T = 1'700'000'000;
constexpr int kThreads = 8;
constexpr int kRequests = 3000;

// The threads' own record of what they did, kept apart from the group's counters so that the two
// can be checked against each other.
struct Totals {
    int64_t selections = 0;
    int64_t failures = 0;
    int64_t affinity = 0;
    std::map<const Server*, int64_t> perServer;
};

// One thread's requests: mostly ordinary selections, some by clone id; every
// outcome is recorded under the group's mutex as the core does, some of them
// failures that mark the server down (retried at once: interval 0).
Totals runRequests(ServerGroup* group, unsigned seed) {
    Totals totals;
    // A fixed seed repeats a thread's random draws, but not the order in which threads reach the
    // group, so the checks must hold for any order.
    std::mt19937 rng(seed);
    const char* clones[] = {"ca", "cb", "cc", "cd"};
    for (int i = 0; i < kRequests; ++i) {
        FakeRequest request;
        int32_t status = -1;
        Server* server = nullptr;
        if (rng() % 5 == 0) {
            IdList ids({clones[rng() % 4]});
            int32_t failover = -1;
            server = serverGroupFindClone(group, ids.list, T, &status, &failover);
            if (server) {
                serverGroupDecrementAffinityServer(group, server);
                ++totals.affinity;
            }
        }
        // This also serves requests whose clone lookup gave no server; those are not counted as
        // affinity.
        if (!server) server = NewserverGroupSelectServer(group, T, &status, &request);
        if (!server) continue;
        ++totals.selections;
        ++totals.perServer[server];
        // Of 20 rolls, 0 and 1 are failures. Roll 2 records a success and then marks the server
        // down, so it must not be counted in failures.
        const unsigned roll = rng() % 20;
        const int outcome = roll == 0 ? OV_SERVER_ERROR : roll == 1 ? OV_RETRY : OV_OK;
        if (outcome != OV_OK) ++totals.failures;
        // The guard lives until the end of the loop body, so the outcome and the extra down mark
        // of roll 2 are applied without another thread in between.
        MutexGuard lock(group->mutex);
        serverSetFailoverStatus(server, outcome);
        if (roll == 2) serverSetFailoverStatusJustMarkDown(server, OV_TIMEOUT_DOWN_NO_RETRY);
    }
    return totals;
}

struct ConcurrencyCase {
    const char* label;
    int32_t loadBalance;
    int32_t ignoreAffinityRequests;
    bool primaries;
};
void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.label; }

class SelectionConcurrency : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(SelectionConcurrency, CountersAndWeightsStayConsistent) {
    const ConcurrencyCase& c = GetParam();
    FixedServerClock clock(T);
    // D accepts only 4 connections, fewer than the 8 threads, so its limit can come into play.
    // With primaries set, D is a backup instead of an ordinary member.
    GroupPtr group = c.primaries ? makeGroup({{"A", 3, "ca"}, {"B", 2, "cb"}, {"C", 1, "cc"}, {"D", 1, "cd", 4}},
                                             {"A", "B", "C"}, {"D"})
                                 : makeGroup({{"A", 3, "ca"}, {"B", 2, "cb"}, {"C", 1, "cc"}, {"D", 1, "cd", 4}});
    group->loadBalance = c.loadBalance;
    group->ignoreAffinityRequests = c.ignoreAffinityRequests;
    // The clock never advances here, so with a longer interval a server marked down would not
    // become due again.
    group->retryInterval = 0;

    // The vector has its full size before the threads start and each writes one element, so no
    // lock is needed. The index is captured by value because the loop changes it.
    std::vector<Totals> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { results[t] = runRequests(group.get(), 1234u + t); });
    for (auto& thread : threads) thread.join();

    Totals all;
    for (const auto& r : results) {
        all.selections += r.selections;
        all.failures += r.failures;
        all.affinity += r.affinity;
        for (const auto& [server, n] : r.perServer) all.perServer[server] += n;
    }
    // The bound is 21600 of 24000: a request may find no server while down servers have probes
    // outstanding.
    EXPECT_GT(all.selections, kThreads * kRequests * 9 / 10);

    int64_t failed = 0, total = 0, affinity = 0;
    ListElement* iter = nullptr;
    for (Server* s = serverGroupGetFirstServer(group.get(), &iter); s;
         s = serverGroupGetNextServer(group.get(), &iter)) {
        SCOPED_TRACE(nameOf(s));
        EXPECT_EQ(s->currentConnectionsCount, 0);
        // A failed attempt has to move from totalRequests to failedRequests; counted in both, it
        // would make the sum too large.
        EXPECT_EQ(s->totalRequests + s->failedRequests, all.perServer[s]);
        EXPECT_EQ(s->retrying, 0);
        // Refills add at most (threads + 1) rounds of debt; nothing else raises
        // a weight.
        EXPECT_LE(s->wlbCurWt, static_cast<int32_t>((kThreads + 2) * s->wlbMaxWt));
        // Ordinary picks racing for the last weight can overdraw by about one per thread, while
        // affinity requests take weight without needing any left. The affinity total of the whole
        // group is used, which is a generous bound for one server.
        EXPECT_GE(s->wlbCurWt, -kThreads - static_cast<int32_t>(all.affinity));
        failed += s->failedRequests;
        total += s->totalRequests;
        affinity += s->affinityRequests;
    }
    EXPECT_EQ(failed, all.failures);
    EXPECT_EQ(total + failed, all.selections);
    EXPECT_EQ(affinity, all.affinity);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SelectionConcurrency,
                         ::testing::Values(ConcurrencyCase{"round robin", LB_ROUND_ROBIN, 1, false},
                                           ConcurrencyCase{"round robin, affinity consumes", LB_ROUND_ROBIN, 0, true},
                                           ConcurrencyCase{"random", LB_RANDOM, 1, true}),
                         ReadableName());

}  // namespace
