// Server group record: life cycle, settings, server lists and iterators.
#include "ov_server_group.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_mutex.h"
#include "ov_config_util.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_walk.h"

namespace {

// Pairs with the strdup in addName: the list calls it on each name it destroys, so a name list
// must hold only malloc'd text.
void freeName(void* name) { std::free(name); }

// Adds a copy of name to a name list, creating the list when needed.
int addName(List*& list, const char* name) {
    // A null name is refused before the list is touched, so it never creates an empty list.
    if (!name) return 0;
    if (!list) {
        list = listCreate();
        if (!list) return 0;
    }
    // Set on every call, not just for a list created above, because a list that already existed
    // may have come without a destroy function and its names would then leak.
    listSetDestroyFunc(list, freeName);
    char* copy = strdup(name);
    if (!copy) return 0;
    if (!listAdd(list, copy)) {
        // The list did not take the copy, so nothing else would free it.
        std::free(copy);
        return 0;
    }
    return 1;
}

// The identity test matters: without it, storing the same list again would destroy it and leave
// the field pointing at freed memory. A null list clears the field.
void replaceList(List*& field, List* list) {
    if (field != list) listDestroy(field);
    field = list;
}

// Iterator steps write one trace line each.
void traceStep(const char* text) { OV_LOG_TRACE("%s", text); }

}  // namespace

// The member initializers leave every pointer null, so a group that is only partly built can go
// straight to serverGroupDestroy when the mutex or the list is not obtained.
ServerGroup* serverGroupCreate() {
    OV_LOG_TRACE("ov_server_group: serverGroupCreate: Creating the server group object");
    ServerGroup* group = new (std::nothrow) ServerGroup;
    if (!group) return nullptr;
    group->mutex = mutexCreate();
    group->servers = listCreate();
    if (!group->mutex || !group->servers) {
        serverGroupDestroy(group);
        return nullptr;
    }
    // From here on the list owns its servers, and destroying it destroys them too.
    listSetDestroyFunc(group->servers, serverDestroyData);
    return group;
}

// Lists that were never set are still null here and are passed to listDestroy untested, as is an
// unset cluster-address server to serverDestroy.
int serverGroupDestroy(ServerGroup* group) {
    if (!group) return 1;
    OV_LOG_DEBUG("ov_server_group: serverGroupDestroy: Destroying server group");
    // The primary and backup lists hold references (or their own names), so
    // they go before the servers they point to.
    listDestroy(group->primaryServers);
    listDestroy(group->backupServers);
    listDestroy(group->partitionTable);
    listDestroy(group->servers);
    serverDestroy(group->clusterAddrServer);
    // Tested because serverGroupCreate also comes here when the mutex could not be made.
    if (group->mutex) mutexDestroy(group->mutex);
    delete group;
    return 1;
}

// The condition groups as (stored && name), so a null name is still handed to configStoreText but
// the result is 0 whatever that returns.
int serverGroupSetName(ServerGroup* group, const char* name) {
    return configStoreText(group->name, name) && name ? 1 : 0;
}

int serverGroupSetRetryInterval(ServerGroup* group, int32_t seconds) {
    group->retryInterval = seconds;
    return 1;
}

int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int32_t flag) {
    group->removeSpecialHeaders = flag;
    return 1;
}

int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int32_t flag) {
    group->ignoreAffinityRequests = flag;
    return 1;
}

int serverGroupSetFailoverToNext(ServerGroup* group, int32_t flag) {
    group->failoverToNext = flag;
    return 1;
}

// The scheme is stored unchecked: a value outside LoadBalanceScheme is traced as "Unknown" and
// kept.
int serverGroupSetLoadBalance(ServerGroup* group, int32_t scheme) {
    OV_LOG_TRACE("ov_server_group: serverGroupSetLoadBalance: Setting load balance scheme to %s",
                 getLoadSchemeString(scheme));
    group->loadBalance = scheme;
    return 1;
}

// Converts KiB to bytes without overflow. The largest value multiplied is 2097151, giving
// 2147482624; 2097152 would exceed 32 bits and becomes INT32_MAX. 64 gives 65536, and -1 stays -1,
// which means no limit.
int serverGroupSetPostSizeLimit(ServerGroup* group, int32_t kib) {
    // Limits beyond what 32 bits of bytes can hold mean "as large as can be".
    if (kib > INT32_MAX / 1024)
        group->postSizeLimit = INT32_MAX;
    else
        group->postSizeLimit = kib > 0 ? kib * 1024 : kib;
    return 1;
}

int serverGroupSetPostBufferSize(ServerGroup* group, int32_t bytes) {
    group->postBufferSize = bytes;
    return 1;
}

int serverGroupSetDWLMTable(ServerGroup* group, int32_t flag) {
    group->getDWLMTable = flag;
    return 1;
}

int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int32_t count) {
    group->serverIOTimeoutRetry = count;
    return 1;
}

int serverGroupSetBusyDown(ServerGroup* group, int32_t flag) {
    group->busyDown = flag;
    return 1;
}

int serverGroupSetUseAlternateCloneSeparator(ServerGroup* group, int32_t flag) {
    group->useAlternateCloneSeparator = flag;
    return 1;
}

// Setting the same server again keeps it alive; null destroys the current one and leaves the group
// without any.
int serverGroupSetClusterAddrServer(ServerGroup* group, Server* server) {
    if (group->clusterAddrServer != server) serverDestroy(group->clusterAddrServer);
    group->clusterAddrServer = server;
    return 1;
}

// A failed add returns before the count changes, so numServers counts only servers in the list.
// The clone id is looked at only here, so it must be set on the server beforehand;
// hasSessionAffinity is raised and never lowered.
int serverGroupAddServer(ServerGroup* group, Server* server) {
    if (!listAdd(group->servers, server)) return 0;
    group->numServers++;
    if (serverGetCloneID(server)) {
        OV_LOG_TRACE("ov_server_group: serverGroupAddServer: Server %s has session affinity", serverLogName(server));
        group->hasSessionAffinity = 1;
    }
    return 1;
}

// The field is passed by reference so that a list created in addName lands in the group.
// numPrimaryServers is not changed.
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name) {
    return addName(group->primaryServers, name);
}

int serverGroupAddBackupServerName(ServerGroup* group, const char* name) { return addName(group->backupServers, name); }

// A null list makes the runtime walks fall back to all servers. The count must be stored along
// with the list, since serverGroupGetRuntimeCount reads it instead of counting.
int serverGroupSetPrimaryServerList(ServerGroup* group, List* list) {
    replaceList(group->primaryServers, list);
    return 1;
}

int serverGroupSetBackupServerList(ServerGroup* group, List* list) {
    replaceList(group->backupServers, list);
    return 1;
}

const char* getLoadSchemeString(int32_t scheme) {
    switch (scheme) {
        case LB_ROUND_ROBIN:
            return "Round Robin";
        case LB_RANDOM:
            return "Random";
        default:
            return "Unknown";
    }
}

const char* serverGroupGetName(const ServerGroup* group) { return configTextOrNull(group->name); }

int32_t serverGroupGetRetryInterval(const ServerGroup* group) { return group->retryInterval; }
int32_t serverGroupRemoveSpecialHeaders(const ServerGroup* group) { return group->removeSpecialHeaders; }
int32_t serverGroupGetLoadBalance(const ServerGroup* group) { return group->loadBalance; }
int32_t serverGroupIgnoreAffinityRequests(const ServerGroup* group) { return group->ignoreAffinityRequests; }
int32_t serverGroupGetFailoverToNext(const ServerGroup* group) { return group->failoverToNext; }
int32_t serverGroupGetPostSizeLimit(const ServerGroup* group) { return group->postSizeLimit; }
int32_t serverGroupGetPostBufferSize(const ServerGroup* group) { return group->postBufferSize; }
int32_t serverGroupGetServerIOTimeoutRetry(const ServerGroup* group) { return group->serverIOTimeoutRetry; }
int32_t serverGroupUsesAlternateCloneSeparator(const ServerGroup* group) { return group->useAlternateCloneSeparator; }
Server* serverGroupGetClusterAddrServer(const ServerGroup* group) { return group->clusterAddrServer; }
int32_t serverGroupHasSessionAffinity(const ServerGroup* group) { return group->hasSessionAffinity; }
int32_t serverGroupGetNumServers(const ServerGroup* group) { return group->numServers; }
int32_t serverGroupGetNumPrimaryServers(const ServerGroup* group) { return group->numPrimaryServers; }
int32_t serverGroupGetNumBackupServers(const ServerGroup* group) { return group->numBackupServers; }
int32_t serverGroupGetDWLMTable(const ServerGroup* group) { return group->getDWLMTable; }
int32_t serverGroupGetBusyDown(const ServerGroup* group) { return group->busyDown; }

Server* serverGroupGetFirstServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetFirstServer: getting the first server");
    return listFirstOf<Server>(group->servers, iter);
}

Server* serverGroupGetNextServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetNextServer: getting the next server");
    return listNextOf<Server>(group->servers, iter);
}

// Elements are read as Server, so this and the other primary and backup iterators are valid only
// once the loader has replaced the name lists with server lists.
Server* serverGroupGetFirstPrimaryServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetFirstPrimaryServer: getting the first primary server");
    return listFirstOf<Server>(group->primaryServers, iter);
}

Server* serverGroupGetNextPrimaryServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetNextPrimaryServer: getting the next primary server");
    return listNextOf<Server>(group->primaryServers, iter);
}

Server* serverGroupGetFirstBackupServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetFirstBackupServer: getting the first backup server");
    return listFirstOf<Server>(group->backupServers, iter);
}

Server* serverGroupGetNextBackupServer(ServerGroup* group, ListElement** iter) {
    traceStep("ov_server_group: serverGroupGetNextBackupServer: getting the next backup server");
    return listNextOf<Server>(group->backupServers, iter);
}

// The pointer decides, not the count: a primary list that exists but is empty still wins and
// yields no servers. Backup servers are never part of it.
List* serverGroupGetRuntimeList(const ServerGroup* group) {
    return group->primaryServers ? group->primaryServers : group->servers;
}

// Makes the same test as serverGroupGetRuntimeList, so that count and list describe the same
// servers.
int32_t serverGroupGetRuntimeCount(const ServerGroup* group) {
    return group->primaryServers ? group->numPrimaryServers : group->numServers;
}

Server* serverGroupGetFirstRuntimeServer(ServerGroup* group, ListElement** iter) {
    return listFirstOf<Server>(serverGroupGetRuntimeList(group), iter);
}

// The list is chosen again at each step, so primaryServers must not be replaced during a walk or
// the cursor would belong to another list.
Server* serverGroupGetNextRuntimeServer(ServerGroup* group, ListElement** iter) {
    return listNextOf<Server>(serverGroupGetRuntimeList(group), iter);
}

// Moves the group's shared cursor without locking, so the caller must hold the group's mutex once
// requests are served. With three runtime servers, k = 2 ends on the third and returns 1, while k
// = 3 runs off the end and returns 0. A negative k acts like 0.
int serverGroupGetServerIterator(ServerGroup* group, int32_t k) {
    OV_LOG_TRACE(
        "ov_server_group: serverGroupGetServerIterator: Getting the round robin iterator "
        "starting point %d",
        k);
    serverGroupGetFirstRuntimeServer(group, &group->rrIterator);
    for (int32_t i = 0; i < k && group->rrIterator; ++i) serverGroupGetNextRuntimeServer(group, &group->rrIterator);
    return group->rrIterator ? 1 : 0;
}

// Walks with its own cursor, so the round-robin position in rrIterator is left alone. It does not
// wrap: k at or past the end gives null, and a negative k gives the first server.
Server* serverGroupGetServer(ServerGroup* group, int32_t k) {
    ListElement* iter = nullptr;
    Server* server = serverGroupGetFirstRuntimeServer(group, &iter);
    for (int32_t i = 0; i < k && server; ++i) server = serverGroupGetNextRuntimeServer(group, &iter);
    return server;
}
