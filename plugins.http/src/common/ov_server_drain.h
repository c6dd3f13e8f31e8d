// Drain: a server set to drain takes only the requests whose session
// affinity names it; every other request goes to the other servers of its
// group, so its sessions end on it and it can then be stopped.  Set by the
// Server attribute Drain="true" or from the status page; with shared state
// the flag is the farm's (the server's slot), so it holds in every process.
#pragma once

#include <atomic>
#include <cstdint>

#include "ov_server.h"
#include "ov_shared_state.h"

// Whether selection must leave the server to its sessions.  One relaxed
// load: it stands in every walk of the selection.
inline bool serverDrains(const Server* server) {
    const std::atomic<int32_t>& flag = server->shared ? server->shared->draining : server->draining;
    return flag.load(std::memory_order_relaxed) != 0;
}

// The Drain attribute of a server element; applied when the configuration
// is bound (serverStatesOnLoad).
int serverSetDrain(Server* server, int32_t flag);
// Sets or clears the drain now (the status page's POST).
void serverSetDraining(Server* server, bool on);

// A request routed to the server by its session, at `now`.
void serverNoteAffinity(Server* server, int64_t now);
// When that last happened; 0 when it never did.
int64_t serverLastAffinity(const Server* server);
