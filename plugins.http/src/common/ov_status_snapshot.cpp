// Collecting the status page's figures from the configuration in use, the
// shared segment and the ESI cache.
#include "ov_status_snapshot.h"

#include <algorithm>
#include <ctime>

#include "esiCache.h"
#include "esiResponse.h"
#include "lib_mutex.h"
#include "ov_config.h"
#include "ov_list.h"
#include "ov_os.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"
#include "ov_server_slow_start.h"
#include "ov_shared_state.h"
#include "ov_transport.h"

namespace {

// Gathers the status figures from the top down: statusSnapshot fills the process-wide values, then
// each group and each of its servers is copied into plain structs that the formatters can read
// without locks. A group is read under its own mutex, and groups are read one after another, so
// two groups may differ slightly in time. Idle connections are summed over a server's plain and
// TLS transports, each pool taking its own mutex inside the group's.
int64_t idleConnections(Server* server) {
    int64_t idle = 0;
    ListElement* iter = nullptr;
    for (Transport* t = serverGetFirstTransport(server, &iter); t; t = serverGetNextTransport(server, &iter))
        idle += static_cast<int64_t>(transportGetStreamCount(t));
    for (Transport* t = serverGetFirstSSLTransport(server, &iter); t; t = serverGetNextSSLTransport(server, &iter))
        idle += static_cast<int64_t>(transportGetStreamCount(t));
    return idle;
}

// The caller holds the group's mutex, which guards this process's figures.
ServerFigures figuresOf(Server* server, int32_t slowStart, int64_t now) {
    ServerFigures f;
    f.name = serverLogName(server);
    if (const char* clone = serverGetCloneID(server)) f.cloneID = clone;
    f.shared = server->shared != nullptr;
    // The failure time is read once, and down, retrying and downReason all hang on that value. A
    // server seen as up therefore reports no retry and reason 0, even if shared state changes
    // between the reads.
    f.downSince = serverGetFailedAt(server);
    f.down = f.downSince != 0;
    // Shared state is non-zero while a retry is under way; without it this process's own flag
    // decides. Relaxed order is enough, as the value is only reported.
    f.retrying = f.down && (server->shared ? server->shared->retryingSince.load(std::memory_order_relaxed) != 0
                                           : server->retrying != 0);
    f.downReason = f.down ? serverDownReason(server) : 0;
    f.weight = server->wlbMaxWt;
    f.currentWeight = server->wlbCurWt;
    // A limit of 0 or below, say -1, is reported as 0.
    f.maxConnections = server->maxConnectionsCount > 0 ? server->maxConnectionsCount : 0;
    f.connections = serverConnectionsInUse(server);
    f.requests = serverAttempts(server);
    f.failures = serverFailures(server);
    f.retries = serverRetries(server);
    f.affinity = serverAffinityHits(server);
    f.failovers = serverFailovers(server);
    f.bytesIn = serverBytesIn(server);
    f.bytesOut = serverBytesOut(server);
    f.idleConnections = idleConnections(server);
    f.draining = serverDrains(server);
    f.lastAffinity = serverLastAffinity(server);
    f.upSince = serverUpSince(server);
    f.slowStartPermille = serverSlowStartPermille(server, slowStart, now);
    return f;
}

GroupFigures figuresOf(ServerGroup* group) {
    GroupFigures g;
    const char* name = serverGroupGetName(group);
    // A std::string must not be built from a null pointer, so a nameless group gets an empty name.
    g.name = name ? name : "";
    g.loadBalance = getLoadSchemeString(serverGroupGetLoadBalance(group));
    g.retryInterval = serverGroupGetRetryInterval(group);
    g.slowStart = serverGroupGetSlowStart(group);
    // Taken once, so that every server of the group has its ramp measured at the same instant.
    const int64_t now = serverNow();  // the clock of the selection's ramp
    MutexGuard lock(group->mutex);
    ListElement* iter = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &iter); server;
         server = serverGroupGetNextServer(group, &iter))
        g.servers.push_back(figuresOf(server, g.slowStart, now));
    // The list is newest first; the page follows the file.
    std::reverse(g.servers.begin(), g.servers.end());
    // Added after the reversal so that it stays last. It is given a slow start of 0 whatever the
    // group's setting.
    if (Server* cluster = serverGroupGetClusterAddrServer(group)) {
        g.servers.push_back(figuresOf(cluster, 0, now));
        g.servers.back().clusterAddress = true;
    }
    return g;
}

EsiFigures esiFigures() {
    EsiFigures e;
    esiCache* cache = esiResponseGetCache();
    // Without a cache, present stays false and the counts stay 0.
    if (!cache) return e;
    e.present = true;
    e.entries = esiCacheGetCount(cache);
    e.bytes = esiCacheGetCurSize(cache);
    e.maxBytes = esiCacheGetMaxSize(cache);
    e.hits = esiCacheGetNumHits(cache);
    e.misses = esiCacheGetNumMisses(cache);
    e.expires = esiCacheGetNumExpires(cache);
    e.evictions = esiCacheGetNumEvicts(cache);
    return e;
}

}  // namespace

StatusSnapshot statusSnapshot(Config* config) {
    StatusSnapshot s;
    s.now = static_cast<int64_t>(std::time(nullptr));
    s.pid = currentProcessId();
    s.config = statusConfigNotes();
    // Time, process id and load notes are filled even without a configuration.
    if (!config) return s;
    s.sharedState = config->sharedState && sharedStateAvailable();
    // Tested apart from the configuration's wish: slot figures are reported whenever the segment
    // exists. Reaping comes before the counts, or slots of dead processes would still show as in
    // use.
    if (sharedStateAvailable()) {
        // A status request is rare enough to take back what dead
        // processes left, so that the figures are the living farm's.
        sharedStateReapDeadProcesses();
        s.slots = sharedStateSlotCount();
        s.slotsInUse = sharedStateSlotsInUse();
        s.refusedClaims = sharedStateRefusedClaims();
    }
    ListElement* iter = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &iter); group;
         group = configGetNextServerGroup(config, &iter))
        s.groups.push_back(figuresOf(group));
    std::reverse(s.groups.begin(), s.groups.end());
    s.esi = esiFigures();
    return s;
}
