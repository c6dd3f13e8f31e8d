// Cost of one ordinary selection plus the recording of its outcome, for
// groups of different sizes, by round robin and at random.
#include <benchmark/benchmark.h>

#include <string>

#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_server.h"
#include "ov_server_group.h"

namespace {

// Fills a group with servers, then times choosing one and storing a status of 0 for it. The group
// lives through all iterations, so what one selection leaves in it is there for the next, whereas
// each iteration passes in a new Request with a null position and a zero count.
struct Request {
    ListElement* rrPosition = nullptr;
    int32_t rrCount = 0;
};

ServerGroup* makeGroup(int servers, int32_t scheme) {
    ServerGroup* group = serverGroupCreate();
    serverGroupSetName(group, "bench");
    serverGroupSetLoadBalance(group, scheme);
    for (int i = 0; i < servers; ++i) {
        Server* server = serverCreate();
        serverSetName(server, std::to_string(i).c_str());
        // Weights cycle through 1, 2 and 3: five servers get 1, 2, 3, 1, 2.
        serverSetWLBMaxWt(server, 1 + i % 3);
        serverGroupAddServer(group, server);
    }
    return group;
}

void selectAndRecord(benchmark::State& state, int32_t scheme) {
    ServerGroup* group = makeGroup(static_cast<int>(state.range(0)), scheme);
    // A fixed time keeps the clock from influencing the selection between iterations.
    const int64_t now = 1'700'000'000;
    for (auto _ : state) {
        Request request;
        int32_t status = 0;
        Server* server = NewserverGroupSelectServer(group, now, &status, &request);
        benchmark::DoNotOptimize(server);
        // Taken only after the selection has returned; it covers the status update and is released
        // when the iteration ends.
        MutexGuard lock(group->mutex);
        serverSetFailoverStatus(server, 0);
    }
    serverGroupDestroy(group);
}

void BM_RoundRobin(benchmark::State& state) { selectAndRecord(state, LB_ROUND_ROBIN); }
void BM_Random(benchmark::State& state) { selectAndRecord(state, LB_RANDOM); }

BENCHMARK(BM_RoundRobin)->Arg(2)->Arg(10)->Arg(50);
BENCHMARK(BM_Random)->Arg(2)->Arg(10)->Arg(50);

}  // namespace
