// The ramp of a server's weight after it came up; see ov_server_slow_start.h.
#include "ov_server_slow_start.h"

#include <atomic>

#include "ov_server.h"
#include "ov_server_group.h"
#include "ov_shared_state.h"

namespace {

const std::atomic<int64_t>& upSinceOf(const Server* server) {
    return server->shared ? server->shared->upSince : server->upSince;
}

}  // namespace

void serverNoteUp(Server* server, int64_t now) {
    // 0 means "no ramp": a clock at the epoch still starts one.
    const int64_t since = now > 0 ? now : 1;
    std::atomic<int64_t>& upSince = server->shared ? server->shared->upSince : server->upSince;
    upSince.store(since, std::memory_order_relaxed);
    // A fraction left from an earlier ramp must not count towards the new one.
    server->slowStartCarry = 0;
}

int64_t serverUpSince(const Server* server) {
    const int64_t since = upSinceOf(server).load(std::memory_order_relaxed);
    return since > 0 ? since : 0;  // -1: a slot just claimed, before its loader decided
}

uint32_t serverSlowStartPermille(const Server* server, int32_t slowStart, int64_t now) {
    if (slowStart <= 0) return SLOW_START_FULL;
    const int64_t since = serverUpSince(server);
    if (since == 0) return SLOW_START_FULL;
    const int64_t elapsed = now - since;
    if (elapsed >= slowStart) return SLOW_START_FULL;
    // In the second the server came up, or if the clock stepped back, it has no share yet; this
    // also keeps a negative value out of the unsigned cast.
    if (elapsed <= 0) return 0;
    // 15 seconds into a 60-second ramp gives 250.
    return static_cast<uint32_t>(elapsed * SLOW_START_FULL / slowStart);
}

int64_t serverSlowStartShare(Server* server, int64_t share, uint32_t permille) {
    if (permille >= SLOW_START_FULL) {
        server->slowStartCarry = 0;
        return share;
    }
    // With a share of 1 at 250 permille the carry goes 250, 500, 750, and the fourth refill
    // reaches 1000 and yields one pick.
    const int64_t scaled = share * permille + server->slowStartCarry;
    server->slowStartCarry = static_cast<uint32_t>(scaled % SLOW_START_FULL);
    return scaled / SLOW_START_FULL;
}

bool serverSlowStartAdmits(uint32_t permille, int64_t requestTime) {
    if (permille >= SLOW_START_FULL) return true;
    // Draws run from 0 to 999, so 250 admits 0 to 249 and a permille of 0 admits nothing.
    return static_cast<uint32_t>(getRandom(static_cast<int32_t>(SLOW_START_FULL), requestTime)) < permille;
}

int serverGroupSetSlowStart(ServerGroup* group, int32_t seconds) {
    // A negative setting is stored as 0, which turns the ramp off.
    group->slowStart = seconds > 0 ? seconds : 0;
    return 1;
}

int32_t serverGroupGetSlowStart(const ServerGroup* group) { return group->slowStart; }
