// Slow start and drain decided at a configuration load.
#include "ov_server_drain_load.h"

#include <string>
#include <unordered_map>

#include "ov_config.h"
#include "ov_config_servers.h"
#include "ov_list.h"
#include "ov_log.h"
#include "ov_server.h"
#include "ov_server_drain.h"
#include "ov_server_group.h"
#include "ov_server_slow_start.h"
#include "ov_shared_state.h"

namespace {

void logDrain(ServerGroup* group, Server* server, bool on) {
    const char* groupName = serverGroupGetName(group);
    OV_LOG_WARN("ov_server_drain: server %s of group %s %s (Drain attribute)", serverLogName(server),
                groupName ? groupName : "(null)", on ? "drains" : "no longer drains");
}

// With shared state the slot holds what the farm decided; only the first
// process whose load sees a change applies it.
void onLoadShared(ServerGroup* group, Server* server, bool atStart, int64_t now) {
    SharedServerSlot* slot = server->shared;
    int64_t claimed = -1;
    slot->upSince.compare_exchange_strong(claimed, atStart ? 0 : now, std::memory_order_relaxed);
    const int32_t wanted = server->drainConfigured;
    int32_t applied = slot->drainConfigured.load(std::memory_order_relaxed);
    while (applied != wanted) {
        if (slot->drainConfigured.compare_exchange_weak(applied, wanted, std::memory_order_relaxed)) {
            const bool before = slot->draining.exchange(wanted, std::memory_order_relaxed) != 0;
            if (before != (wanted != 0)) logDrain(group, server, wanted != 0);
            break;
        }
    }
}

// Without shared state a reload makes new servers: what the previous
// configuration's server of the same group, name and clone id knew
// carries over.
void onLoadOwn(ServerGroup* group, Server* server, const Server* before, bool atStart, int64_t now) {
    if (!before) {
        server->upSince.store(atStart ? 0 : now, std::memory_order_relaxed);
        server->draining.store(server->drainConfigured, std::memory_order_relaxed);
        if (server->drainConfigured) logDrain(group, server, true);
        return;
    }
    server->upSince.store(before->upSince.load(std::memory_order_relaxed), std::memory_order_relaxed);
    server->slowStartCarry = before->slowStartCarry;
    server->lastAffinity.store(before->lastAffinity.load(std::memory_order_relaxed), std::memory_order_relaxed);
    const bool wasDraining = before->draining.load(std::memory_order_relaxed) != 0;
    const bool draining = server->drainConfigured == before->drainConfigured ? wasDraining : server->drainConfigured;
    server->draining.store(draining ? 1 : 0, std::memory_order_relaxed);
    if (draining != wasDraining) logDrain(group, server, draining);
}

}  // namespace

void serverStatesOnLoad(Config* loaded, Config* previous, bool atStart) {
    if (!loaded) return;
    const int64_t now = serverNow();
    std::unordered_map<std::string, const Server*> earlier;
    if (previous)
        configForEachServer(previous, [&](ServerGroup* group, Server* server) {
            earlier.emplace(configServerKey(group, server), server);
        });
    // The first load of a process has nothing to compare with: it ramps
    // nothing, whatever `atStart` says.
    const bool noRamp = atStart || !previous;
    configForEachServer(loaded, [&](ServerGroup* group, Server* server) {
        if (server->shared) {
            onLoadShared(group, server, noRamp, now);
            return;
        }
        const auto found = earlier.find(configServerKey(group, server));
        onLoadOwn(group, server, found == earlier.end() ? nullptr : found->second, noRamp, now);
    });
}
