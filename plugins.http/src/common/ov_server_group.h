// A server group (cluster): the servers among which a route's requests are
// balanced, its retry and failover settings, its primary and backup lists,
// an optional cluster-address server, the partition table learnt from the
// back ends, and the selection operations over all of it.
//
// One mutex per group guards every selection, weight, counter and health
// state of the group and of its servers, and its partition table.  Settings
// and lists are written while the configuration loads and read without the
// lock afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ov_health_check_settings.h"
#include "ov_server_tried.h"

struct List;
struct ListElement;
struct Mutex;
struct Server;

// Selection status of a server (serverGroupCheckServerStatus).
enum ServerStatus : int32_t {
    SERVER_SELECTABLE = 0,
    SERVER_DOWN = 1,       // marked down, retry interval not over (or being retried)
    SERVER_NO_WEIGHT = 2,  // up, current weight used up (round robin only)
    SERVER_AT_LIMIT = 3,   // connection limit reached
};

enum LoadBalanceScheme : int32_t {
    LB_ROUND_ROBIN = 1,
    LB_RANDOM = 2,
};

// One entry of a partition table: partition id to clone id.
struct PCPair {
    std::string partitionID;
    std::string cloneID;
};

struct ServerGroup {
    std::optional<std::string> name;
    int32_t retryInterval = 60;  // seconds
    int32_t removeSpecialHeaders = 1;
    int32_t loadBalance = LB_ROUND_ROBIN;
    int32_t ignoreAffinityRequests = 1;
    int32_t failoverToNext = 0;
    Mutex* mutex = nullptr;             // owned
    ListElement* rrIterator = nullptr;  // group-wide round-robin position in the runtime list
    int32_t hasSessionAffinity = 0;
    List* servers = nullptr;  // every server, newest first, owned
    int32_t numServers = 0;
    // While loading: copies of the names listed (owned by the list).  After
    // loading: references to servers of `servers`, in file order.
    List* primaryServers = nullptr;
    int32_t numPrimaryServers = 0;  // stored by the loader
    List* backupServers = nullptr;
    int32_t numBackupServers = 0;  // stored by the loader
    int32_t useAlternateCloneSeparator = 0;
    char cloneSeparator = '\0';              // CloneSeparator; '\0' when not configured
    int32_t postSizeLimit = -1;              // bytes; -1 no limit
    int32_t postBufferSize = 65536;          // bytes
    Server* clusterAddrServer = nullptr;     // owned
    std::optional<std::string> dwlmVersion;  // guarded by mutex
    List* partitionTable = nullptr;          // of PCPair, owned, guarded by mutex
    int32_t getDWLMTable = 0;
    int32_t busyDown = 0;
    int32_t serverIOTimeoutRetry = -1;  // -1 no limit
    // Health-check settings of every server of the group that does not
    // give its own.
    HealthCheckSettings healthCheck;
    // Seconds over which a server that comes up, or that a reload adds,
    // ramps from no share of new requests to its weight; 0: off.
    int32_t slowStart = 0;
};

// A request's private round-robin state: its position in the runtime list
// and whether it has made its first pick (the rrPosition and rrCount fields
// of the request record).  A state with null members is a missing request.
// `tried`, when given, holds the servers the request has already tried: its
// further picks prefer the others.
struct RoundRobinState {
    ListElement** rrPosition = nullptr;
    int32_t* rrCount = nullptr;
    const TriedServers* tried = nullptr;
};

// The state of any request record with members `ListElement* rrPosition`
// and `int32_t rrCount`, and `TriedServers tried` when it has one.
template <class Request>
RoundRobinState roundRobinStateOf(Request* request) {
    if (!request) return {};
    if constexpr (requires { request->tried; })
        return {&request->rrPosition, &request->rrCount, &request->tried};
    else
        return {&request->rrPosition, &request->rrCount};
}

// ---- Life cycle ----------------------------------------------------------

// Null when memory, the mutex or the server list cannot be had.
ServerGroup* serverGroupCreate();
// Releases texts, mutex, partition table, servers, cluster-address server and
// the primary/backup lists (a name list with its names); accepts null; 1.
int serverGroupDestroy(ServerGroup* group);

// ---- Setters (1, the text setters 0 when no copy could be made) ---------

int serverGroupSetName(ServerGroup* group, const char* name);
int serverGroupSetRetryInterval(ServerGroup* group, int32_t seconds);
int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int32_t flag);
int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int32_t flag);
int serverGroupSetFailoverToNext(ServerGroup* group, int32_t flag);
int serverGroupSetLoadBalance(ServerGroup* group, int32_t scheme);
// A positive value is KiB and stored in bytes; 0 or less is stored as given.
int serverGroupSetPostSizeLimit(ServerGroup* group, int32_t kib);
// Bytes, stored as given.
int serverGroupSetPostBufferSize(ServerGroup* group, int32_t bytes);
int serverGroupSetDWLMTable(ServerGroup* group, int32_t flag);
int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int32_t count);
int serverGroupSetBusyDown(ServerGroup* group, int32_t flag);
int serverGroupSetUseAlternateCloneSeparator(ServerGroup* group, int32_t flag);
// The configured separator, which takes precedence over the alternate one.
int serverGroupSetCloneSeparator(ServerGroup* group, char separator);
// Destroys a cluster-address server set before; the group owns the new one.
int serverGroupSetClusterAddrServer(ServerGroup* group, Server* server);
// Adds at the head of `servers` (the group takes ownership); a server with a
// clone id makes the group use session affinity.  0 when memory runs out
// (the server then stays the caller's).
int serverGroupAddServer(ServerGroup* group, Server* server);
// Add a copy of name to the name list the loader created for PrimaryServers
// / BackupServers (a null list is created here).  The names are owned by the
// list: listDestroy of the name list frees them.
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name);
int serverGroupAddBackupServerName(ServerGroup* group, const char* name);
// Replace the list: the group owns its lists, so the previous one (a name
// list with its names) is destroyed unless it is the same list.  A list of
// servers holds references and must have no destroy function.  The loader
// stores numPrimaryServers / numBackupServers itself.
int serverGroupSetPrimaryServerList(ServerGroup* group, List* list);
int serverGroupSetBackupServerList(ServerGroup* group, List* list);

// "Round Robin", "Random" or "Unknown".
const char* getLoadSchemeString(int32_t scheme);

// ---- Getters -------------------------------------------------------------

const char* serverGroupGetName(const ServerGroup* group);
int32_t serverGroupGetRetryInterval(const ServerGroup* group);
int32_t serverGroupRemoveSpecialHeaders(const ServerGroup* group);
int32_t serverGroupGetLoadBalance(const ServerGroup* group);
int32_t serverGroupIgnoreAffinityRequests(const ServerGroup* group);
int32_t serverGroupGetFailoverToNext(const ServerGroup* group);
int32_t serverGroupGetPostSizeLimit(const ServerGroup* group);
int32_t serverGroupGetPostBufferSize(const ServerGroup* group);
int32_t serverGroupGetServerIOTimeoutRetry(const ServerGroup* group);
int32_t serverGroupUsesAlternateCloneSeparator(const ServerGroup* group);
// What separates the clone ids in the group's session ids: the configured
// CloneSeparator, else "+" with CloneSeparatorChange, else ":".
char serverGroupGetCloneSeparator(const ServerGroup* group);
Server* serverGroupGetClusterAddrServer(const ServerGroup* group);
int32_t serverGroupHasSessionAffinity(const ServerGroup* group);
int32_t serverGroupGetNumServers(const ServerGroup* group);
int32_t serverGroupGetNumPrimaryServers(const ServerGroup* group);
int32_t serverGroupGetNumBackupServers(const ServerGroup* group);
int32_t serverGroupGetDWLMTable(const ServerGroup* group);
int32_t serverGroupGetBusyDown(const ServerGroup* group);

// ---- Iterators (caller's cursor; "first" resets it; null at the end) -----

Server* serverGroupGetFirstServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetNextServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetFirstPrimaryServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetNextPrimaryServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetFirstBackupServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetNextBackupServer(ServerGroup* group, ListElement** iter);
// The runtime list: primaryServers when the group has one, else servers.
Server* serverGroupGetFirstRuntimeServer(ServerGroup* group, ListElement** iter);
Server* serverGroupGetNextRuntimeServer(ServerGroup* group, ListElement** iter);
List* serverGroupGetRuntimeList(const ServerGroup* group);
int32_t serverGroupGetRuntimeCount(const ServerGroup* group);

// Places rrIterator on the first runtime server and moves it k times; 1 when
// it stays on a server, 0 when it ran off the end (rrIterator is then null).
int serverGroupGetServerIterator(ServerGroup* group, int32_t k);
// The runtime server at 0-based position k, or null.
Server* serverGroupGetServer(ServerGroup* group, int32_t k);

// ---- Status and walks (caller holds the group's mutex unless noted) -----

// SERVER_SELECTABLE lets a down server whose retry interval is over through
// once and sets its `retrying` flag.  requestTime is not used: health
// follows serverNow().
int32_t serverGroupCheckServerStatus(Server* server, int32_t retryInterval, int64_t requestTime, int32_t ignoreWeights);
// The next selectable primary server after iter, cyclically; null when none.
Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListElement** iter, int64_t requestTime, int32_t* status);
// Moves iter skip places (cyclically), then tests up to count primary
// servers from there.
Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListElement** iter, int64_t requestTime,
                                            int32_t* status, int32_t skip, int32_t count);
// The first selectable backup server in file order, counted as started.
Server* serverGroupGetNextUpBackupServer(ServerGroup* group, int64_t requestTime, int32_t* status);
// Runtime servers not marked down; takes the mutex itself.
int32_t serverGroupGetNumberOfMarkedUpServers(ServerGroup* group);

// ---- Load-balancing selection (take and release the mutex themselves) ---

// Round robin or random by the group's scheme, then the backup servers.
// status receives the status of the last server tested; SERVER_AT_LIMIT as
// the final status means every candidate was at its connection limit.
Server* NewserverGroupSelectServer(ServerGroup* group, int64_t requestTime, int32_t* status, RoundRobinState request);
Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, int64_t requestTime, int32_t* status,
                                           RoundRobinState request);
template <class Request>
Server* NewserverGroupSelectServer(ServerGroup* group, int64_t requestTime, int32_t* status, Request* request) {
    return NewserverGroupSelectServer(group, requestTime, status, roundRobinStateOf(request));
}
template <class Request>
Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, int64_t requestTime, int32_t* status, Request* request) {
    return NewserverGroupNextRoundRobinServer(group, requestTime, status, roundRobinStateOf(request));
}
Server* serverGroupNextRandomServer(ServerGroup* group, int64_t requestTime, int32_t* status,
                                    const TriedServers* tried = nullptr);
// Accounts for a request routed to server by session affinity.
void serverGroupDecrementAffinityServer(ServerGroup* group, Server* server);

// Weight and counter steps; the caller holds the group's mutex.
int weights_need_reset(ServerGroup* group);
int assureWeightsValid(ServerGroup* group);
void lockedServerGroupUseServer(Server* server, int32_t consumeWeight, int32_t isAffinity,
                                int32_t ignoreAffinityRequests);
void serverGroupIncrementConnectionCount(Server* server);

// ---- Weight conversions used by the loader at the end of a group --------

// Binary GCD of two positive values.
int32_t gcd(int32_t a, int32_t b);
// GCD of all values, zeros counting as the first non-zero value (1 when all
// are zero); overwrites the array.
int32_t gcdReduce(int32_t* values, int32_t count);
// Divides every server's weight by the group's GCD (groups of two or more).
void normalizeServerGroupWeights(ServerGroup* group);
// Marks the only server of a one-server group always up.
void ensureLoneServerFailover(ServerGroup* group);

// ---- Session affinity and partition tables -------------------------------

// Takes clone ids (NUL-terminated texts, not freed here) from the front of
// cloneIds and returns a server that can take the request now, counted as
// started; failover is 0 when it carries one of the ids, else 1.
Server* serverGroupFindClone(ServerGroup* group, List* cloneIds, int64_t requestTime, int32_t* status,
                             int32_t* failover);
// The same for partition ids, through the partition table; dwlmStatus is the
// request's partition-table state (DwlmStatus, ov_result.h).
Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, int64_t requestTime, int32_t* status,
                                  int32_t* dwlmStatus, int32_t* failover, RoundRobinState request);
template <class Request>
Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIds, int64_t requestTime, int32_t* status,
                                  int32_t* dwlmStatus, int32_t* failover, Request* request) {
    return serverGroupFindDwlmServer(group, partitionIds, requestTime, status, dwlmStatus, failover,
                                     roundRobinStateOf(request));
}
// Clone id of the first partition id (consumed from the front) found in the
// table, or null.  Caller holds the mutex; the text lives in the table.
const char* serverGroupMatchPartitionID(ServerGroup* group, List* partitionIds);
// Runtime servers, then backups: the first with exactly this clone id.
Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneID);

// Installs the table parsed from tableText with its version, under the
// mutex; a text that cannot be parsed leaves table and version as they were.
void dwlmUpdateTable(ServerGroup* group, const char* tableText, const char* versionText);
// dwlmUpdateTable only when versionText differs from the stored version (a
// missing version counts as its own value); 1 when the table was replaced.
int dwlmUpdateTableIfNewVersion(ServerGroup* group, const char* tableText, const char* versionText);
// Copy of the stored version, taken under the mutex; empty when none.
std::optional<std::string> serverGroupGetDwlmVersion(ServerGroup* group);
// 1 when a partition table is stored (under the mutex).
int serverGroupHasPartitionTable(ServerGroup* group);
// List of PCPair (destroy function pcPairDestroyData) or null.
List* ParsePartitionIDs(const char* tableText);
int pcPairDestroy(PCPair* pair);
void pcPairDestroyData(void* pair);
