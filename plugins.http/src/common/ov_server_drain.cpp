// The drain flag of a server and the time of its latest affinity request.
#include "ov_server_drain.h"

int serverSetDrain(Server* server, int32_t flag) {
    server->drainConfigured = flag ? 1 : 0;
    return 1;
}

void serverSetDraining(Server* server, bool on) {
    std::atomic<int32_t>& flag = server->shared ? server->shared->draining : server->draining;
    flag.store(on ? 1 : 0, std::memory_order_relaxed);
}

void serverNoteAffinity(Server* server, int64_t now) {
    std::atomic<int64_t>& last = server->shared ? server->shared->lastAffinity : server->lastAffinity;
    // Stored only when the second changes: the other requests of that
    // second only read it.
    if (last.load(std::memory_order_relaxed) != now) last.store(now, std::memory_order_relaxed);
}

int64_t serverLastAffinity(const Server* server) {
    return (server->shared ? server->shared->lastAffinity : server->lastAffinity).load(std::memory_order_relaxed);
}
