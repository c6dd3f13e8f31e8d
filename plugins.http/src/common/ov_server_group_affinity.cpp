// Session affinity: mapping the clone ids or partition ids of a session to a
// server of the group, and where a request goes when that server cannot take
// it (reported to the core as a failover).
#include <cstring>
#include <new>
#include <vector>

#include "lib_mutex.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_group.h"

namespace {

// Compares id with the server's clone id, with the log lines of operation.
bool cloneMatches(const Server* server, const char* id, const char* operation, uint32_t level) {
    // A server without a clone id matches no session id. It is logged as an error and passed over,
    // because std::strcmp below must not be given a null pointer.
    const char* cloneID = serverGetCloneID(server);
    if (!cloneID) {
        OV_LOG_ERROR("ov_server_group: %s: Null clone ID for %s", operation, serverLogName(server));
        return false;
    }
    // The level comes from the caller because the two searches log differently:
    // serverGroupFindClone passes LOG_DEBUG and serverGroupGetServerByID passes LOG_TRACE.
    if (logEnabled(ovLog, level))
        logAt(level, ovLog, "ov_server_group: %s: Comparing curCloneID '%s' to server clone id '%s'", operation, id,
              cloneID);
    // The whole id has to be equal, including upper and lower case, so "clone1" matches neither
    // "clone10" nor "Clone1".
    if (std::strcmp(id, cloneID) != 0) return false;
    OV_LOG_DEBUG("ov_server_group: %s: Match for clone '%s'", operation, id);
    return true;
}

// Compares contents, not addresses: the ids in tried come from the session, while cloneID comes
// from a server.
bool isTried(const std::vector<const char*>& tried, const char* cloneID) {
    // A server without a clone id counts as not tried, so replacementFor reports a failover for
    // it.
    if (!cloneID) return false;
    for (const char* id : tried)
        if (std::strcmp(id, cloneID) == 0) return true;
    return false;
}

// A primary server that can take the request although it does not carry the
// session's clone id: the caller then selects normally.  The test may have
// let a down server through for its retry, which is taken back.
bool primaryAvailable(ServerGroup* group, int64_t requestTime, int32_t* status) {
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstPrimaryServer(group, &iter); server;
         server = serverGroupGetNextPrimaryServer(group, &iter)) {
        *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
        // The first selectable primary settles the question; the rest are not tested, and no
        // connection is counted because no server is picked here.
        if (*status == SERVER_SELECTABLE) {
            serverSetRetrying(server, 0);
            serverReleaseReservation();
            return true;
        }
    }
    // When primaries were tested, *status now holds the result for the last one. With no primary
    // to test it keeps its earlier value.
    return false;
}

// A selectable backup server carrying one of the tried clone ids, counted.
Server* matchingBackup(ServerGroup* group, const std::vector<const char*>& tried, int64_t requestTime,
                       int32_t* status) {
    // The session's ids form the outer loop, so their order outranks the order of the backups.
    // With tried ids "a", "b" and usable backups listed as b, a, the backup with "a" is returned.
    for (const char* id : tried) {
        ListElement* iter = nullptr;
        for (Server* server = serverGroupGetFirstBackupServer(group, &iter); server;
             server = serverGroupGetNextBackupServer(group, &iter)) {
            // The id is compared before the status check, so backups of other clones are not
            // tested and *status is not overwritten by them.
            if (!cloneMatches(server, id, "serverGroupFindClone", LOG_DEBUG)) continue;
            *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
            if (*status == SERVER_SELECTABLE) {
                // The pick is counted here, under the mutex serverGroupFindClone holds, so the
                // caller must not count it again.
                serverGroupIncrementConnectionCount(server);
                return server;
            }
        }
    }
    return nullptr;
}

// Replacement for an affinity server that cannot take the request: another
// primary server (random or the next one), else the first usable backup.
Server* replacementFor(ServerGroup* group, ListElement* matchedPosition, const std::vector<const char*>& tried,
                       int64_t requestTime, int32_t* status, int32_t* failover) {
    Server* server = nullptr;
    // Both searches get a pointer to this local copy, so the caller's matchedPosition stays as it
    // was.
    ListElement* position = matchedPosition;
    if (!group->failoverToNext) {
        // randomDraws uses the result of getRandom(count) as an index, so it lies between 0 and
        // count - 1. With 4 primary servers the draw gives 0 to 2 and skip becomes 1 to 3, which
        // is neither zero steps nor a full round of the list.
        const int32_t skip = getRandom(group->numPrimaryServers - 1, requestTime) + 1;
        OV_LOG_DEBUG("Getting next server by distribution serv=%d", skip);
        server =
            serverGroupGetRandomUpPrimaryServer(group, &position, requestTime, status, skip, group->numPrimaryServers);
    } else {
        OV_LOG_DEBUG("Getting next server by failoverToNext");
        server = serverGroupGetNextUpPrimaryServer(group, &position, requestTime, status);
    }
    if (server) {
        serverGroupIncrementConnectionCount(server);
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindClone: Returning primary server (match not "
            "found) %s",
            serverLogName(server));
        *failover = 1;
        // A primary found here is reported as a failover without looking at its clone id, unlike a
        // backup below.
        return server;
    }

    OV_LOG_DEBUG(
        "ov_server_group: serverGroupFindClone: No primary servers found; searching for "
        "backup server");
    // Null sends serverGroupFindClone to its common failure exit, which reports a failover.
    if (!group->backupServers) return nullptr;
    server = serverGroupGetNextUpBackupServer(group, requestTime, status);
    if (server) {
        // A backup that carries one of the session's own ids is no failover. If the session names
        // "a" and "b" and the server for "a" is down, a backup with "b" gives 0 and a backup with
        // "c" gives 1.
        OV_LOG_DEBUG("ov_server_group: serverGroupFindClone: Returning next up backup server %s",
                     serverLogName(server));
        *failover = isTried(tried, serverGetCloneID(server)) ? 0 : 1;
    }
    return server;
}

}  // namespace

int serverGroupSetCloneSeparator(ServerGroup* group, char separator) {
    OV_LOG_TRACE(
        "ov_server_group: serverGroupSetCloneSeparator: Setting the clone separator to "
        "'%c'",
        separator);
    // '\0' is stored like any other character, but the getter reads it as "not set", so passing it
    // brings back the default separator.
    group->cloneSeparator = separator;
    return 1;
}

char serverGroupGetCloneSeparator(const ServerGroup* group) {
    // A separator set explicitly wins over useAlternateCloneSeparator, which only chooses between
    // the two defaults.
    if (group->cloneSeparator != '\0') return group->cloneSeparator;
    return group->useAlternateCloneSeparator ? '+' : ':';
}

// Tries the session's ids on the runtime servers first. If one matched but cannot take the
// request, replacementFor looks for a substitute; if none matched, a backup with a matching id is
// sought, but only when no primary is available. Null with *failover 1 means that no server was
// bound to the request. The ids are taken out of cloneIds, so the caller cannot search the same
// list twice.
Server* serverGroupFindClone(ServerGroup* group, List* cloneIds, int64_t requestTime, int32_t* status,
                             int32_t* failover) {
    OV_LOG_TRACE("ov_server_group: serverGroupFindClone: Looking for clone");
    *failover = 1;
    // Keeps the dequeued pointers in session order for the backup searches. The strings are not
    // copied, so they must stay valid until this call returns.
    std::vector<const char*> tried;
    // Held until return, across status checks and counting. The helpers above take no lock
    // themselves and rely on this one.
    MutexGuard lock(group->mutex);

    Server* matched = nullptr;
    ListElement* matchedPosition = nullptr;
    // A null list skips the search and is handled like a session whose ids match nothing.
    while (cloneIds) {
        const char* id = static_cast<const char*>(listDequeue(cloneIds));
        if (!id) break;
        try {
            tried.push_back(id);
        } catch (const std::bad_alloc&) {
            // Gives up the search with *failover still 1; the guard releases the mutex.
            return nullptr;
        }
        ListElement* iter = nullptr;
        for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter); server;
             server = serverGroupGetNextRuntimeServer(group, &iter)) {
            if (!cloneMatches(server, id, "serverGroupFindClone", LOG_DEBUG)) continue;
            *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
            if (*status == SERVER_SELECTABLE) {
                serverGroupIncrementConnectionCount(server);
                *failover = 0;
                return server;
            }
            // A match that cannot take the request is only remembered, and the search goes on
            // through the remaining servers and ids. A later match overwrites it: with "a" and "b"
            // both down, the replacement search starts at the position of "b".
            matched = server;
            matchedPosition = iter;
        }
    }

    // Tested only after the id search, so a selectable runtime match is returned even without a
    // primary list.
    if (!group->primaryServers) {
        OV_LOG_WARN("PrimaryServer tag missing from config");
        return nullptr;
    }

    Server* server = nullptr;
    if (!matched) {
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindClone: No match in primaryservers, are any "
            "available ?");
        // On this path *status is SERVER_SELECTABLE although null is returned, so a caller has to
        // test the returned server, not the status.
        if (primaryAvailable(group, requestTime, status)) {
            OV_LOG_DEBUG(
                "ov_server_group: serverGroupFindClone: Primary servers available, not "
                "searching backup servers for a match");
            return nullptr;
        }
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindClone: No match in primaryservers, checking "
            "backups for match");
        server = matchingBackup(group, tried, requestTime, status);
        if (server) *failover = 0;
    } else {
        server = replacementFor(group, matchedPosition, tried, requestTime, status, failover);
    }
    if (server) return server;

    OV_LOG_DEBUG(
        "ov_server_group: serverGroupFindClone: Failed to find server that matched the "
        "clone id");
    *failover = 1;
    return nullptr;
}

// Finds a server by id alone: it checks no status, counts no connection and takes no lock.
// serverGroupFindDwlmServer calls it with the mutex held and does the check and the count itself.
Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneID) {
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &iter); server;
         server = serverGroupGetNextRuntimeServer(group, &iter))
        if (cloneMatches(server, cloneID, "serverGroupGetServerByID", LOG_TRACE)) return server;
    // Backups come second, so a runtime server wins when both lists hold the same clone id.
    for (Server* server = serverGroupGetFirstBackupServer(group, &iter); server;
         server = serverGroupGetNextBackupServer(group, &iter))
        if (cloneMatches(server, cloneID, "serverGroupGetServerByID", LOG_TRACE)) return server;
    return nullptr;
}

// *dwlmStatus carries the progress of a request from one call to the next. A table server that is
// down leads to normal selection and DWLM_GET_TABLE; if it is down when the call began with
// DWLM_TABLE_UPDATED, the result is DWLM_RETRY_NEXT instead.
Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, int64_t requestTime, int32_t* status,
                                  int32_t* dwlmStatus, int32_t* failover, RoundRobinState request) {
    OV_LOG_DEBUG("ov_server_group: serverGroupFindDwlmServer: Looking for dwlm pair");
    // These four states skip the lookup and go straight to normal selection; any other value,
    // DWLM_TABLE_UPDATED included, consults the partition table.
    const bool useTable = *dwlmStatus != DWLM_SERVER_FOUND && *dwlmStatus != DWLM_GET_TABLE &&
                          *dwlmStatus != DWLM_TABLE_NOT_RECEIVED && *dwlmStatus != DWLM_RETRY_NEXT;
    if (useTable) {
        // Protects the table and the cloneID pointer into it. The guard must end with this block,
        // because the selection further down locks the same mutex itself.
        MutexGuard lock(group->mutex);
        Server* server = nullptr;
        // A table entry may name a clone that no server of the group has; the next partition id is
        // then tried. Each round takes ids off the list, so the loop ends when they run out.
        while (!server) {
            const char* cloneID = serverGroupMatchPartitionID(group, partitionIds);
            if (!cloneID) {
                OV_LOG_DEBUG(
                    "ov_server_group: serverGroupFindDwlmServer: Failed to find dwlm "
                    "server");
                *failover = 1;
                // *dwlmStatus keeps its value here, and no other server is selected in this call.
                return nullptr;
            }
            server = serverGroupGetServerByID(group, cloneID);
            if (server) OV_LOG_DEBUG("ov_server_group: serverGroupFindDwlmServer: Match for clone '%s'", cloneID);
        }
        *status = serverGroupCheckServerStatus(server, group->retryInterval, requestTime, 1);
        if (*status == SERVER_SELECTABLE) {
            serverGroupIncrementConnectionCount(server);
            *dwlmStatus = DWLM_SERVER_FOUND;
            OV_LOG_DEBUG(
                "ov_server_group: serverGroupFindDwlmServer: Available dwlm server found "
                "(dwlmStatus = %d)",
                *dwlmStatus);
            *failover = 0;
            return server;
        }
        // Even the updated table led to a server that is down, so the request moves on without
        // asking for the table again.
        if (*dwlmStatus == DWLM_TABLE_UPDATED) {
            *dwlmStatus = DWLM_RETRY_NEXT;
            OV_LOG_DEBUG(
                "ov_server_group: serverGroupFindDwlmServer: Server '%s' is down.  "
                "Sending request to next up dwlm server (dwlmStatus = %d)",
                serverLogName(server), *dwlmStatus);
        } else {
            *dwlmStatus = DWLM_SERVER_FOUND;
            // DWLM_SERVER_FOUND is only a step on the way here: the code after the selection turns
            // it into DWLM_GET_TABLE.
            OV_LOG_DEBUG(
                "ov_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Will "
                "retrieve updated table from next up dwlm server (dwlmStatus = %d)",
                serverLogName(server), *dwlmStatus);
        }
    }

    // The selection writes to its own status, so *status keeps the result for the table's server,
    // or the caller's value when the table was skipped.
    int32_t ownStatus = SERVER_SELECTABLE;
    Server* server = NewserverGroupSelectServer(group, requestTime, &ownStatus, request);
    if (!server) {
        *dwlmStatus = DWLM_NO_SERVER;
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindDwlmServer: Failed to find server to handle "
            "request (dwlmStatus = %d)",
            *dwlmStatus);
        *failover = 1;
        return nullptr;
    }
    // Reached with DWLM_SERVER_FOUND either from the branch above or from the caller.
    // DWLM_RETRY_NEXT and DWLM_TABLE_NOT_RECEIVED take the other branch, which asks for no table.
    if (*dwlmStatus == DWLM_SERVER_FOUND || *dwlmStatus == DWLM_GET_TABLE) {
        *dwlmStatus = DWLM_GET_TABLE;
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindDwlmServer: Retrieve updated dwlm partition "
            "table from server %s (dwlmStatus = %d)",
            serverLogName(server), *dwlmStatus);
    } else {
        *dwlmStatus = DWLM_RETRY_NEXT;
        OV_LOG_DEBUG(
            "ov_server_group: serverGroupFindDwlmServer: Retrying request on server %s "
            "(dwlmStatus = %d)",
            serverLogName(server), *dwlmStatus);
    }
    *failover = 0;
    return server;
}
