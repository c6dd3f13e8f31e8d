// Server health: retry test, connection limit, recording the outcome of an
// attempt, the clock of those decisions and the random source.
#include <cstdlib>
#include <ctime>

#include "ov_log.h"
#include "ov_os.h"
#include "ov_result.h"
#include "ov_server.h"

std::atomic<uint32_t> SafetySeed{1};

namespace {

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<ServerClockFunc> serverClock{systemClock};

// Scrambles a generator state.  Successive draws start from states that
// differ by a constant step, and rand_r's first output from such states
// repeats with a short period; mixing all bits first keeps successive draws
// independent.
uint32_t scramble(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

bool marksDown(int outcome) {
    return outcome == OV_SERVER_ERROR || outcome == OV_DOWN_NO_RETRY || outcome == OV_TIMEOUT_DOWN_NO_RETRY;
}

// Health part of recording an outcome, shared by both recording operations;
// operation names the caller in the log lines.
void applyOutcome(Server* server, int outcome, const char* operation) {
    if (marksDown(outcome)) {
        const int64_t now = serverNow();
        if (!server->alwaysUp) {
            OV_LOG_ERROR("ov_server: %s: Marking %s down", operation, serverLogName(server));
            server->failedAt = now;
            server->wlbCurWt = 0;
        } else if (logEnabled(ovLog, LOG_DEBUG)) {
            logDebug(ovLog, "ov_server: %s: Request to mark %s down ignored.", operation, serverLogName(server));
        }
    } else {
        if (server->wlbCurWt < 1 && server->failedAt != 0) {
            server->wlbCurWt = static_cast<int32_t>(server->wlbMaxWt);
            OV_LOG_WARN("ov_server:%s: Marking %s up", operation, serverLogName(server));
        }
        server->failedAt = 0;
    }
    server->retrying = 0;
}

void logCounters(const Server* server, const char* operation) {
    OV_LOG_STATS(
        "ov_server: %s: Server %s : pendingRequests %d failedRequests %ld "
        "affinityRequests %ld totalRequests %ld.",
        operation, serverLogName(server), server->currentConnectionsCount, static_cast<long>(server->failedRequests),
        static_cast<long>(server->affinityRequests), static_cast<long>(server->totalRequests));
}

}  // namespace

ServerClockFunc serverSetClock(ServerClockFunc clock) { return serverClock.exchange(clock ? clock : systemClock); }

int64_t serverNow() { return serverClock.load()(); }

int serverRetryNow(const Server* server, int64_t retryInterval, int64_t now) {
    if (server->failedAt == 0) return 0;
    if (server->retrying) return 0;
    return now - server->failedAt < retryInterval ? 0 : 1;
}

int serverHasReachedMaxConnections(const Server* server) {
    if (server->maxConnectionsCount <= 0) return 0;
    OV_LOG_DEBUG(
        "ov_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount "
        "%d, maxConnectionsCount %d.",
        serverLogName(server), server->currentConnectionsCount, server->maxConnectionsCount);
    // Unsigned on purpose: a count driven below zero by unbalanced
    // bookkeeping must not open the server to unlimited requests.
    return static_cast<uint32_t>(server->currentConnectionsCount) >= static_cast<uint32_t>(server->maxConnectionsCount)
               ? 1
               : 0;
}

void serverSetFailoverStatus(Server* server, int outcome) {
    if (outcome != OV_OK) {
        server->failedRequests++;
        server->totalRequests--;
    }
    applyOutcome(server, outcome, "serverSetFailoverStatus");
    server->currentConnectionsCount--;
    logCounters(server, "serverSetFailoverStatus");
}

void serverSetFailoverStatusJustMarkDown(Server* server, int outcome) {
    applyOutcome(server, outcome, "serverSetFailoverStatusJustMarkDown");
    logCounters(server, "serverSetFailoverStatusJustMarkDown");
}

int32_t getRandom(int32_t n, int64_t requestTime) {
    if (n <= 0) return 0;
    const uint32_t seed = (SafetySeed.load(std::memory_order_relaxed) + 3571u) % 100000u;
    SafetySeed.store(seed, std::memory_order_relaxed);
    const uint64_t mix = (static_cast<uint64_t>(currentProcessId()) + static_cast<uint64_t>(requestTime)) *
                         static_cast<uint64_t>(currentThreadId());
    unsigned int state = scramble(seed + static_cast<uint32_t>(mix));
    return rand_r(&state) % n;
}
