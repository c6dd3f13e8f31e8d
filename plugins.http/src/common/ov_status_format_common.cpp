// What every rendering of the status page words the same way.
#include "ov_status_format.h"

#include "ov_result.h"
#include "ov_server.h"

// The retrying flag counts only while the server is down.
const char* statusServerState(const ServerFigures& server) {
    if (!server.down) return "up";
    return server.retrying ? "retrying" : "down";
}

// A mark later than the snapshot's time gives 0 rather than a negative age.
int64_t statusDownFor(const StatusSnapshot& snapshot, const ServerFigures& server) {
    if (!server.down || snapshot.now < server.downSince) return 0;
    return snapshot.now - server.downSince;
}

// A stored 0 means no affinity request yet. A time at or after the snapshot's gives 0, which stays
// distinct from -1.
int64_t statusLastAffinityAgo(const StatusSnapshot& snapshot, const ServerFigures& server) {
    if (server.lastAffinity == 0) return -1;
    return snapshot.now > server.lastAffinity ? snapshot.now - server.lastAffinity : 0;
}

// The division drops the remainder, so 999 permille shows as 99 and a server still ramping does
// not read as 100.
int64_t statusSlowStartPercent(const ServerFigures& server) { return server.slowStartPermille / 10; }

const char* statusDownReason(const ServerFigures& server) {
    if (!server.down) return "";
    switch (server.downReason) {
        case OV_SERVER_ERROR:
            return "no connection or a failed exchange";
        case OV_DOWN_NO_RETRY:
            return "failed where the request could not be sent again";
        case OV_TIMEOUT_DOWN_NO_RETRY:
            return "I/O time-out";
        case SERVER_DOWN_HEALTH_CHECK:
            return "health check failed";
        // Any other reason code still gets a general wording.
        default:
            return "marked down";
    }
}
