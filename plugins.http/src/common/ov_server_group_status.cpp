// The status test every selection uses, and the walks over the primary and
// backup lists.
#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"
#include "ov_server_walk.h"
#include "ov_shared_state.h"

namespace {

// A null server gives 0, and so does a weight of 0. Marking a server down sets wlbCurWt to 0, so a
// weighted test passes over it until the weight is restored.
int wlbAllowsServerToHandle(const Server* server) { return server && server->wlbCurWt > 0 ? 1 : 0; }

}  // namespace

namespace {

// The reap helps a later test only: this one still answers SERVER_AT_LIMIT, even if connections
// were just given back.
int32_t atLimit(Server* server) {
    // Connections of a process that died are taken back, so that they do
    // not hold the limit for ever.
    if (server->shared) sharedStateReapIfDue(serverNow());
    OV_LOG_WARN(
        "ov_server_group: serverGroupCheckServerStatus: Server %s has reached maximum "
        "connections and is not selected",
        serverLogName(server));
    return SERVER_AT_LIMIT;
}

// A selectable server takes its connection now when the limit must hold
// across processes.
int32_t selectable(Server* server) { return serverReserveConnection(server) ? SERVER_SELECTABLE : atLimit(server); }

}  // namespace

// Tests in a fixed order: connection limit, then up with weight (or ignoreWeights), then down with
// a retry due. The unnamed argument is the callers' request time, which is not used; all times
// come from serverNow(). With SERVER_SELECTABLE on a limited shared server the thread holds a
// reserved connection, which lasts until the request is counted or the next status test starts.
int32_t serverGroupCheckServerStatus(Server* server, int32_t retryInterval, int64_t, int32_t ignoreWeights) {
    // A connection taken by a status test whose selection then returned
    // without the server is given back here.
    serverReleaseReservation();
    // Read once, so that the log lines, the retry test and the retry claim all judge the same
    // moment.
    const int64_t now = serverNow();
    const int64_t failedAt = serverGetFailedAt(server);
    const int markedDown = failedAt != 0 ? 1 : 0;
    // Read after the release above, or this thread's own left-over reservation could make a server
    // with one free place look full.
    const int limitReached = serverHasReachedMaxConnections(server);
    // serverRetryNow only reads, so asking here for the trace does not use up the retry that is
    // tested again and claimed below.
    if (logEnabled(ovLog, LOG_STATS)) {
        const int retryNow = serverRetryNow(server, retryInterval, now);
        if (markedDown)
            logStats(ovLog,
                     "ov_server_group: serverGroupCheckServerStatus: Checking status of %s, "
                     "ignoreWeights %d, markedDown %d, retryNow %d, retryInSec %d, wlbAllows %d "
                     "reachedMaxConnectionsLimit %d",
                     serverLogName(server), ignoreWeights, markedDown, retryNow,
                     static_cast<int>(retryInterval - (now - failedAt)), server->wlbCurWt, limitReached);
        else
            logStats(ovLog,
                     "ov_server_group: serverGroupCheckServerStatus: Checking status of %s, "
                     "ignoreWeights %d, markedDown %d, retryNow %d, retryInSec --, wlbAllows %d "
                     "reachedMaxConnectionsLimit %d",
                     serverLogName(server), ignoreWeights, markedDown, retryNow, server->wlbCurWt, limitReached);
    }

    // The limit comes first, so a server that is down and also full does not have its retry
    // claimed for a request it could not take.
    if (limitReached) return atLimit(server);
    if (!markedDown && (wlbAllowsServerToHandle(server) || ignoreWeights)) return selectable(server);
    // With shared state another process may take the retry first.
    if (markedDown && serverRetryNow(server, retryInterval, now) && serverClaimRetry(server, now)) {
        OV_LOG_DEBUG("ov_server_group: serverGroupCheckServerStatus: Time to retry server %s", serverLogName(server));
        // This can fail although limitReached was 0: another process may have taken the last
        // connection since that read.
        if (serverReserveConnection(server)) return SERVER_SELECTABLE;
        // No attempt will follow, so no outcome would be recorded to end the retry claimed above;
        // it is withdrawn here.
        serverSetRetrying(server, 0);
        return atLimit(server);
    }
    // An up server gets this far only when its weight is used up and ignoreWeights is 0.
    if (!markedDown) {
        if (logEnabled(ovLog, LOG_DEBUG))
            logDebug(ovLog,
                     "ov_server_group: serverGroupCheckServerStatus: Server %s is marked up and not "
                     "selected; current weight %d",
                     serverLogName(server), server->wlbCurWt);
        return SERVER_NO_WEIGHT;
    }
    // Reached when the interval is still running, a retry is already under way, the health checker
    // holds the server down or another process won the claim. With an interval of 60 and a failure
    // 45 seconds ago it logs 15; the figure can be zero or negative when something other than the
    // interval blocks the retry.
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupCheckServerStatus: Server %s is marked down; retry "
        "in %d",
        serverLogName(server), static_cast<int>(retryInterval - (now - failedAt)));
    return SERVER_DOWN;
}

// Tests each position of the primary list at most once, starting after the caller's iter, which
// keeps its place between calls. Weights are ignored. On null, status holds the result of the last
// server tested, or is left untouched if none was, so the caller must initialise it.
Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListElement** iter, int64_t requestTime,
                                          int32_t* status) {
    if (group->primaryServers) {
        // The advance wraps round at the end of the list, so this count is what ends the walk.
        for (int32_t i = 0; i < group->numPrimaryServers; ++i) {
            Server* server = listAdvanceCyclic<Server>(group->primaryServers, iter);
            if (!server) break;
            // Skipped before the status test, which could otherwise claim a retry or reserve a
            // connection on a server that will not be used.
            if (serverDrains(server)) continue;  // left to its sessions
            *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
            if (*status == SERVER_SELECTABLE) return server;
        }
    }
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupGetNextUpPrimaryServer: No primary servers is "
        "selected");
    return nullptr;
}

// Moves iter on by skip places, then tests up to count servers. From A in a list A, B, C, D, skip
// 2 and count 2 test C and then D. On success iter stays on the returned server.
Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListElement** iter, int64_t requestTime,
                                            int32_t* status, int32_t skip, int32_t count) {
    if (group->primaryServers) {
        // With no current element there is nothing to test unless skip is at least 1 and the
        // advance finds a server.
        Server* server = *iter ? static_cast<Server*>((*iter)->data) : nullptr;
        for (int32_t i = 0; i < skip; ++i) server = listAdvanceCyclic<Server>(group->primaryServers, iter);
        for (int32_t i = 0; i < count && server; ++i) {
            if (!serverDrains(server)) {
                *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
                if (*status == SERVER_SELECTABLE) return server;
            }
            // Draining servers also use up one of the count places.
            server = listAdvanceCyclic<Server>(group->primaryServers, iter);
        }
    }
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers is "
        "selected");
    return nullptr;
}

// Starts at the first backup on each call, so earlier entries are preferred and later ones serve
// only when those are refused.
Server* serverGroupGetNextUpBackupServer(ServerGroup* group, int64_t requestTime, int32_t* status) {
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstBackupServer(group, &iter); server;
         server = serverGroupGetNextBackupServer(group, &iter)) {
        if (serverDrains(server)) continue;  // left to its sessions
        *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
        if (*status == SERVER_SELECTABLE) {
            // The connection is counted here, unlike in the primary walks, which return the server
            // uncounted.
            serverGroupIncrementConnectionCount(server);
            return server;
        }
    }
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupGetNextUpBackupServer: No backup servers is "
        "selected");
    return nullptr;
}

// Counts servers by their down mark alone: one that is draining, full or out of weight is still
// included. It takes the group's mutex itself, and logs only after releasing it.
int32_t serverGroupGetNumberOfMarkedUpServers(ServerGroup* group) {
    int32_t count = 0;
    {
        MutexGuard lock(group->mutex);
        ListElement* iter = nullptr;
        for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter); server;
             server = serverGroupGetNextRuntimeServer(group, &iter))
            if (!serverIsMarkedDown(server)) ++count;
    }
    OV_LOG_DEBUG(
        "ov_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up "
        "servers: %d",
        count);
    return count;
}
