// Load-balancing selection: weighted round robin, random, backup fallback,
// and the weight and counter bookkeeping of every pick.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"
#include "ov_server_slow_start.h"
#include "ov_server_walk.h"

namespace {

const char* groupLogName(const ServerGroup* group) {
    const char* name = serverGroupGetName(group);
    return name ? name : "(null)";
}

uint32_t magnitude(int32_t value) { return static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value) : value); }

// A ramp must not refuse a request that an up server could take: when a
// refill leaves no server that can take one a pick, every up server
// without one (they all ramp) gets one.
void liftRampingServers(ServerGroup* group) {
    if (!weights_need_reset(group)) return;
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter); server;
         server = serverGroupGetNextRuntimeServer(group, &iter))
        if (!serverIsMarkedDown(server) && !serverDrains(server) && server->wlbCurWt < 1) server->wlbCurWt = 1;
}

}  // namespace

int weights_need_reset(ServerGroup* group) {
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter); server;
         server = serverGroupGetNextRuntimeServer(group, &iter)) {
        OV_LOG_DEBUG("ov_server_group: weights_need_reset: %s: %u max, %d cur.", serverLogName(server),
                     server->wlbMaxWt, server->wlbCurWt);
        if (!serverIsMarkedDown(server) && !serverHasReachedMaxConnections(server) && server->wlbCurWt > 0 &&
            !serverDrains(server))
            return 0;
    }
    OV_LOG_DEBUG("ov_server_group: weights_need_reset: Time to reset the weights");
    return 1;
}

int assureWeightsValid(ServerGroup* group) {
    OV_LOG_DEBUG("ov_server_group: assureWeightsValid: group %s", groupLogName(group));
    if (!weights_need_reset(group)) return 0;

    // The smallest multiple of the configured weights that lifts the most
    // indebted server (affinity requests, retries) above zero again.
    uint32_t factor = 1;
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &iter); server;
         server = serverGroupGetNextServer(group, &iter)) {
        if (server->wlbCurWt < 0 && server->wlbMaxWt != 0) {
            const uint32_t f = magnitude(server->wlbCurWt) / server->wlbMaxWt + 1;
            if (f > factor) factor = f;
        }
    }
    OV_LOG_DEBUG("ov_server_group: assureWeightsValid: max multiplication factor %d.", static_cast<int>(factor));

    // A server whose weight was not used up (one at its connection limit, or
    // one outside the runtime list such as a backup) is topped up to a full
    // share only; adding to it at every refill would let its weight grow
    // without bound until it overflows.  A server in its slow start gets
    // the part of its share its ramp has reached.
    const int32_t slowStart = group->slowStart;
    const int64_t now = slowStart > 0 ? serverNow() : 0;
    for (Server* server = serverGroupGetFirstServer(group, &iter); server;
         server = serverGroupGetNextServer(group, &iter)) {
        if (serverIsMarkedDown(server)) continue;
        int64_t share = std::min<int64_t>(static_cast<int64_t>(factor) * server->wlbMaxWt, INT32_MAX);
        if (slowStart > 0) share = serverSlowStartShare(server, share, serverSlowStartPermille(server, slowStart, now));
        server->wlbCurWt = static_cast<int32_t>(std::min<int64_t>(server->wlbCurWt + share, share));
        OV_LOG_DEBUG("ov_server_group: assureWeightsValid: Server %s: %u max, %d cur.", serverLogName(server),
                     server->wlbMaxWt, server->wlbCurWt);
    }
    if (slowStart > 0) liftRampingServers(group);
    return 1;
}

void lockedServerGroupUseServer(Server* server, int32_t consumeWeight, int32_t isAffinity,
                                int32_t ignoreAffinityRequests) {
    if (consumeWeight && (!isAffinity || !ignoreAffinityRequests)) server->wlbCurWt--;
    if (isAffinity) {
        serverCountAffinity(server);
        serverNoteAffinity(server, serverNow());
    }
    OV_LOG_DEBUG("ov_server_group: lockedServerGroupUseServer: Server %s picked, weight %d.", serverLogName(server),
                 server->wlbCurWt);
}

void serverGroupIncrementConnectionCount(Server* server) {
    serverCountRequestStart(server);
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupIncrementConnectionCount: Server %s picked, "
        "pendingConnectionCount %d totalConnectionsCount %ld.",
        serverLogName(server), serverConnectionsInUse(server),
        static_cast<long>(serverAttempts(server) - serverFailures(server)));
}

Server* NewserverGroupSelectServer(ServerGroup* group, int64_t requestTime, int32_t* status, RoundRobinState request) {
    Server* server = nullptr;
    if (group->loadBalance == LB_ROUND_ROBIN)
        server = NewserverGroupNextRoundRobinServer(group, requestTime, status, request);
    else if (group->loadBalance == LB_RANDOM)
        server = serverGroupNextRandomServer(group, requestTime, status, request.tried);

    if (!server && group->backupServers) {
        MutexGuard lock(group->mutex);
        server = serverGroupGetNextUpBackupServer(group, requestTime, status);
    }
    return server;
}

namespace {

// Which servers one walk may take: first those the request has not tried
// yet by their weights, then those by round robin alone, and only when
// none of them can take the request the ones it has tried.
enum class WalkPass { untriedByWeight, untried, any };

// A server of weight 0 takes round-robin requests only as the retry of a
// marked-down server, so the pass without weights leaves it out too.  A
// draining server takes no request that its session does not bind to it.
bool passSkips(WalkPass pass, const TriedServers* tried, const Server* server) {
    if (serverDrains(server)) return true;
    if (pass == WalkPass::any) return false;
    if (pass == WalkPass::untried && server->wlbMaxWt == 0) return true;
    return tried && tried->contains(server);
}

// One round-robin walk of at most n steps; the caller holds the mutex.
Server* roundRobinWalk(ServerGroup* group, List* runtime, int32_t n, int64_t requestTime, int32_t* status,
                       RoundRobinState request, WalkPass pass) {
    for (int32_t attempt = 1; attempt <= n; ++attempt) {
        SafetySeed.store((SafetySeed.load(std::memory_order_relaxed) + 1u) % 100000u, std::memory_order_relaxed);
        OV_LOG_DEBUG("New attempts %d numberservers %d", attempt, n);
        if (!group->rrIterator) {
            OV_LOG_TRACE(
                "ov_server_group: NewserverGroupNextRoundRobinServer: Initializing "
                "Round Robin Iterator");
            serverGroupGetServerIterator(group, getRandom(n, requestTime));
        }
        Server* server;
        if (*request.rrCount == 0) {
            // The request's first pick moves the group's position; its
            // retries walk on from there privately.
            server = listAdvanceCyclic<Server>(runtime, &group->rrIterator);
            *request.rrCount = 1;
            *request.rrPosition = group->rrIterator;
        } else {
            server = listAdvanceCyclic<Server>(runtime, request.rrPosition);
        }
        if (!server) return nullptr;
        if (passSkips(pass, request.tried, server)) continue;
        *status =
            serverGroupCheckServerStatus(server, group->retryInterval, requestTime, pass == WalkPass::untried ? 1 : 0);
        if (*status == SERVER_SELECTABLE) return server;
    }
    return nullptr;
}

bool hasTried(RoundRobinState request) { return request.tried && request.tried->count > 0; }

}  // namespace

Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, int64_t requestTime, int32_t* status,
                                           RoundRobinState request) {
    if (!request.rrPosition || !request.rrCount) {
        OV_LOG_ERROR("NewserverGroupNextRoundRobin : Null request");
        return nullptr;
    }
    const int32_t n = serverGroupGetRuntimeCount(group);
    List* runtime = serverGroupGetRuntimeList(group);
    if (logEnabled(ovLog, LOG_DEBUG)) {
        logDebug(ovLog, "ov_server_group: NewserverGroupNextRoundRobinServer: Round Robin load balancing");
        logDebug(ovLog, "ov_server_group: NewserverGroupNextRoundRobinServer: numPrimaryServers is %d", n);
    }

    Server* chosen = nullptr;
    {
        MutexGuard lock(group->mutex);
        assureWeightsValid(group);
        // A request that has tried no server yet walks once, by weight.
        const WalkPass passes[] = {WalkPass::untriedByWeight, WalkPass::untried, WalkPass::any};
        for (WalkPass pass : passes) {
            if (pass != WalkPass::untriedByWeight && !hasTried(request)) break;
            chosen = roundRobinWalk(group, runtime, n, requestTime, status, request, pass);
            if (chosen) break;
        }
        if (chosen) {
            lockedServerGroupUseServer(chosen, 1, 0, group->ignoreAffinityRequests);
            serverGroupIncrementConnectionCount(chosen);
        }
    }

    if (!chosen) {
        OV_LOG_ERROR(
            "ov_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server "
            "in group %s; all could be down or have reached the maximum connections limit",
            groupLogName(group));
        return nullptr;
    }
    OV_LOG_DEBUG("ov_server_group: NewserverGroupNextRoundRobinServer: use server %s", serverLogName(chosen));
    return chosen;
}

namespace {

// Tests a drawn candidate; counted as started when it can take the request.
bool takesRequest(ServerGroup* group, Server* server, int64_t requestTime, int32_t* status) {
    {
        MutexGuard lock(group->mutex);
        *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
        if (*status == SERVER_SELECTABLE) serverGroupIncrementConnectionCount(server);
    }
    if (*status != SERVER_SELECTABLE) return false;
    OV_LOG_DETAIL("ov_server_group: serverGroupNextRandomServer: use server %s", serverLogName(server));
    return true;
}

// Draws among the candidates (a tested one becomes null) until one can take
// the request; every candidate is tested at most once.  A draining server
// is left out untested.  A server in its slow start takes a draw only with
// the part of a chance its ramp has reached, and is drawn again like any
// other when it does not, so that the shares follow the ramped weights;
// one that was only ever held back by its ramp is tested at the end rather
// than refusing the request.
Server* randomDraws(ServerGroup* group, std::vector<Server*>& candidates, int32_t remaining, int64_t requestTime,
                    int32_t* status) {
    const int32_t count = static_cast<int32_t>(candidates.size());
    const int64_t drawLimit = 15 * static_cast<int64_t>(group->numServers);
    const int32_t slowStart = group->slowStart;
    bool heldBack = false;
    for (int64_t draws = 0; remaining > 0 && draws < drawLimit;) {
        ++draws;
        int32_t r = getRandom(count, requestTime);
        OV_LOG_DEBUG("ov_server_group: serverGroupNextRandomServer:Random disposition selected %d", r);
        for (int32_t step = 1; !candidates[r] && step < count; ++step)
            if (candidates[(r + step) % count]) r = (r + step) % count;
        if (!candidates[r]) continue;

        Server* server = candidates[r];
        if (serverDrains(server)) {
            candidates[r] = nullptr;
            --remaining;
            continue;
        }
        if (slowStart > 0 &&
            !serverSlowStartAdmits(serverSlowStartPermille(server, slowStart, serverNow()), requestTime)) {
            heldBack = true;
            continue;
        }
        if (takesRequest(group, server, requestTime, status)) return server;
        candidates[r] = nullptr;
        --remaining;
    }
    if (heldBack)
        for (Server*& server : candidates) {
            if (!server) continue;
            if (takesRequest(group, server, requestTime, status)) return server;
            server = nullptr;
        }
    return nullptr;
}

}  // namespace

Server* serverGroupNextRandomServer(ServerGroup* group, int64_t requestTime, int32_t* status,
                                    const TriedServers* tried) {
    OV_LOG_DEBUG("ov_server_group: serverGroupNextRandomServer: Random load balancing");
    const int32_t n = serverGroupGetRuntimeCount(group);

    // The runtime servers by position.  The lists do not change after
    // loading, so they are read without the lock.
    std::vector<Server*> all;
    try {
        all.reserve(static_cast<size_t>(n > 0 ? n : 0));
    } catch (const std::bad_alloc&) {
        OV_LOG_ERROR(
            "ov_server_group: serverGroupNextRandomServer:unable to allocate space for "
            "serverList");
        return nullptr;
    }
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter);
         server && static_cast<int32_t>(all.size()) < n; server = serverGroupGetNextRuntimeServer(group, &iter))
        all.push_back(server);

    Server* chosen = nullptr;
    std::vector<Server*> again;
    if (tried && tried->count > 0) {
        try {
            again.assign(all.size(), nullptr);
        } catch (const std::bad_alloc&) {
            tried = nullptr;  // draws among all of them, as a first pick does
        }
    }
    if (tried && tried->count > 0) {
        // A retry draws among the servers the request has not tried, then
        // among those it has.
        int32_t untriedCount = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!tried->contains(all[i])) {
                ++untriedCount;
                continue;
            }
            again[i] = all[i];
            all[i] = nullptr;
        }
        if (untriedCount > 0) chosen = randomDraws(group, all, untriedCount, requestTime, status);
        const int32_t triedCount = static_cast<int32_t>(all.size()) - untriedCount;
        if (!chosen && triedCount > 0) chosen = randomDraws(group, again, triedCount, requestTime, status);
    } else {
        chosen = randomDraws(group, all, static_cast<int32_t>(all.size()), requestTime, status);
    }
    if (chosen) return chosen;

    OV_LOG_ERROR(
        "ov_server_group: serverGroupNextRandomServer: Failed to find a server; all could "
        "be down or have reached the maximum connections limit");
    return nullptr;
}

void serverGroupDecrementAffinityServer(ServerGroup* group, Server* server) {
    if (!server) return;
    MutexGuard lock(group->mutex);
    if (group->loadBalance == LB_ROUND_ROBIN) {
        assureWeightsValid(group);
        lockedServerGroupUseServer(server, 1, 1, group->ignoreAffinityRequests);
    } else {
        lockedServerGroupUseServer(server, 0, 1, group->ignoreAffinityRequests);
    }
}
