// Server health: retry test, connection limit, recording the outcome of an
// attempt, the clock of those decisions and the random source.
#include <cstdlib>
#include <ctime>
#include <utility>

#include "ov_log.h"
#include "ov_os.h"
#include "ov_result.h"
#include "ov_server.h"
#include "ov_server_slow_start.h"
#include "ov_shared_state.h"

// Decides whether a server may be tried and records how attempts went. State lives in the shared
// slot when server->shared is set, otherwise in the process's own fields, and a failedAt of 0
// means the server is up. A request passes through serverRetryNow and serverClaimRetry if the
// server is down, then serverReserveConnection, then serverCountRequestStart, and
// serverSetFailoverStatus finally records the outcome and gives the connection back. The health
// checker's mark overrides request outcomes: while it is held, neither a retry nor a success
// brings the server up.
std::atomic<uint32_t> SafetySeed{1};

namespace {

// Whole seconds, the unit in which failure times and retry intervals are compared.
int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<ServerClockFunc> serverClock{systemClock};

// Scrambles a generator state.  Successive draws start from states that
// differ by a constant step, and rand_r's first output from such states
// repeats with a short period; mixing all bits first keeps successive draws
// independent.
uint32_t scramble(uint32_t x) {
    // Each step can be undone (a shift-xor, or a multiplication by an odd number), so different
    // states never scramble to the same one.
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

// The connection a limited shared server took for this thread's selection
// and that serverGroupIncrementConnectionCount has not counted yet.
thread_local SharedServerSlot* reservedSlot = nullptr;

// Every successful attempt clears these; writing only what is set keeps
// the cache line of a healthy server from moving between processes.
void clearShared(std::atomic<int64_t>& field) {
    if (field.load(std::memory_order_relaxed) != 0) field.store(0, std::memory_order_relaxed);
}

// Only the checker brings back a server it marked down; the flag is read
// only for servers it checks, so the others pay one branch.
bool heldByChecker(const Server* server) { return server->healthCheck.enabled && serverHealthHeldDown(server); }

// Every other outcome, even a failed one, makes applyOutcome treat the server as up unless the
// checker holds it down.
bool marksDown(int outcome) {
    return outcome == OV_SERVER_ERROR || outcome == OV_DOWN_NO_RETRY || outcome == OV_TIMEOUT_DOWN_NO_RETRY;
}

// Health part of recording an outcome, shared by both recording operations;
// operation names the caller in the log lines.
void applyOutcome(Server* server, int outcome, const char* operation) {
    SharedServerSlot* slot = server->shared;
    if (marksDown(outcome)) {
        const int64_t now = serverNow();
        // An alwaysUp server keeps its weight and gets no failure time, so failed attempts do not
        // take it out of selection.
        if (!server->alwaysUp) {
            OV_LOG_ERROR("ov_server: %s: Marking %s down", operation, serverLogName(server));
            server->lastDownReason.store(outcome, std::memory_order_relaxed);
            if (slot) {
                slot->downReason.store(outcome, std::memory_order_relaxed);
                // Overwritten on each failure, so a failed retry starts a new interval: with 60
                // seconds, a failure at 100 and a failed retry at 160 put the next one at 220.
                slot->failedAt.store(now, std::memory_order_relaxed);
            } else {
                server->failedAt = now;
            }
            server->wlbCurWt = 0;
        } else if (logEnabled(ovLog, LOG_DEBUG)) {
            logDebug(ovLog, "ov_server: %s: Request to mark %s down ignored.", operation, serverLogName(server));
        }
    } else if (heldByChecker(server)) {
        // An attempt that began before the checker marked the server down
        // does not overrule it.
    } else {
        // Must be read before failedAt is cleared below, as it decides whether a slow start
        // begins.
        const bool wasDown = serverIsMarkedDown(server) != 0;
        // Both conditions are needed: an up server whose weight has merely run down to 0 must not
        // be refilled by each success.
        if (server->wlbCurWt < 1 && wasDown) {
            server->wlbCurWt = static_cast<int32_t>(server->wlbMaxWt);
            OV_LOG_WARN("ov_server:%s: Marking %s up", operation, serverLogName(server));
        }
        if (slot)
            clearShared(slot->failedAt);
        else
            server->failedAt = 0;
        // With shared state another process may have marked it down: this
        // one brings it up all the same, and its slow start begins.
        if (wasDown) serverNoteUp(server, serverNow());
    }
    // Done for every outcome, including an ignored mark down, because the attempt is over and a
    // later retry must be able to start.
    server->retrying = 0;
    if (slot) clearShared(slot->retryingSince);
}

// serverAttempts includes failures in both storage modes, so subtracting them logs the same figure
// with or without shared state.
void logCounters(const Server* server, const char* operation) {
    OV_LOG_STATS(
        "ov_server: %s: Server %s : pendingRequests %d failedRequests %ld "
        "affinityRequests %ld totalRequests %ld.",
        operation, serverLogName(server), serverConnectionsInUse(server), static_cast<long>(serverFailures(server)),
        static_cast<long>(serverAffinityHits(server)),
        static_cast<long>(serverAttempts(server) - serverFailures(server)));
}

}  // namespace

// Returns the previous clock so that a caller can put it back; null selects the system clock.
ServerClockFunc serverSetClock(ServerClockFunc clock) { return serverClock.exchange(clock ? clock : systemClock); }

int64_t serverNow() { return serverClock.load()(); }

// Reads only; a caller that wants the retry must still win serverClaimRetry. With a failure at 100
// and an interval of 60 the answer is 0 at 159 and 1 from 160. A server that is up also gives 0.
int serverRetryNow(const Server* server, int64_t retryInterval, int64_t now) {
    if (heldByChecker(server)) return 0;
    if (const SharedServerSlot* slot = server->shared) {
        const int64_t failedAt = slot->failedAt.load(std::memory_order_relaxed);
        if (failedAt == 0) return 0;
        // A retry taken by a process that died before its outcome was
        // recorded is given up once that attempt could not be running any
        // more.
        const int64_t since = slot->retryingSince.load(std::memory_order_relaxed);
        // With an interval of 60, a connect timeout of 5 and an I/O timeout of 60, a claim made at
        // 1000 blocks other retries until 1125.
        if (since != 0 && now - since < retryInterval + server->connectTimeout + server->serverIOTimeout) return 0;
        return now - failedAt < retryInterval ? 0 : 1;
    }
    if (server->failedAt == 0) return 0;
    // Unlike the shared claim, this flag does not lapse with time; it has to be cleared.
    if (server->retrying) return 0;
    return now - server->failedAt < retryInterval ? 0 : 1;
}

// Call only after serverRetryNow returned 1, because the claim itself does not test whether a
// retry is due. Without shared state it always succeeds.
bool serverClaimRetry(Server* server, int64_t now) {
    if (SharedServerSlot* slot = server->shared) {
        int64_t since = slot->retryingSince.load(std::memory_order_relaxed);
        // If another process changes the value after the load, the exchange fails and that process
        // has the retry. The old value may be non-zero when an expired claim is being taken over.
        if (!slot->retryingSince.compare_exchange_strong(since, now, std::memory_order_relaxed)) return false;
        sharedCount(slot->retries);
    } else {
        server->retriesTaken.fetch_add(1, std::memory_order_relaxed);
    }
    server->retrying = 1;
    return true;
}

// Clears the failure and any running retry but leaves wlbCurWt alone, unlike serverHealthMarkUp.
void serverMarkAlive(Server* server) {
    if (heldByChecker(server)) return;
    const bool wasDown = serverIsMarkedDown(server) != 0;
    if (SharedServerSlot* slot = server->shared) {
        slot->failedAt.store(0, std::memory_order_relaxed);
        slot->retryingSince.store(0, std::memory_order_relaxed);
    }
    server->failedAt = 0;
    server->retrying = 0;
    if (wasDown) serverNoteUp(server, serverNow());
}

bool serverHealthHeldDown(const Server* server) {
    const std::atomic<int32_t>& held = server->shared ? server->shared->healthHeldDown : server->healthHeldDown;
    return held.load(std::memory_order_relaxed) != 0;
}

// Sets a mark that request outcomes cannot clear; it lasts until serverHealthMarkUp or
// serverHealthRelease. An alwaysUp server is left wholly unchanged.
void serverHealthMarkDown(Server* server, const char* why) {
    if (server->alwaysUp) {
        OV_LOG_WARN("ov_server: serverHealthMarkDown: %s is the only server of its group and stays up: %s",
                    serverLogName(server), why);
        return;
    }
    OV_LOG_ERROR("ov_server: serverHealthMarkDown: Marking %s down: %s", serverLogName(server), why);
    const int64_t now = serverNow();
    server->lastDownReason.store(SERVER_DOWN_HEALTH_CHECK, std::memory_order_relaxed);
    if (SharedServerSlot* slot = server->shared) {
        slot->healthHeldDown.store(1, std::memory_order_relaxed);
        slot->downReason.store(SERVER_DOWN_HEALTH_CHECK, std::memory_order_relaxed);
        int64_t up = 0;
        // Stores the time only if the server was up, so a failure recorded at 100 is kept when the
        // checker marks the server down at 130.
        slot->failedAt.compare_exchange_strong(up, now, std::memory_order_relaxed);
        // Drops a retry that was under way; its outcome can no longer bring the server up.
        slot->retryingSince.store(0, std::memory_order_relaxed);
    } else {
        server->healthHeldDown.store(1, std::memory_order_relaxed);
        if (server->failedAt == 0) server->failedAt = now;
    }
    server->retrying = 0;
    server->wlbCurWt = 0;
}

void serverHealthMarkUp(Server* server, const char* why) {
    OV_LOG_WARN("ov_server: serverHealthMarkUp: Marking %s up: %s", serverLogName(server), why);
    // Taken before the fields are cleared, so that repeated calls on a server already up do not
    // restart its slow start.
    const bool wasDown = serverIsMarkedDown(server) != 0;
    if (SharedServerSlot* slot = server->shared) {
        slot->healthHeldDown.store(0, std::memory_order_relaxed);
        slot->failedAt.store(0, std::memory_order_relaxed);
        slot->retryingSince.store(0, std::memory_order_relaxed);
    } else {
        server->healthHeldDown.store(0, std::memory_order_relaxed);
        server->failedAt = 0;
    }
    server->retrying = 0;
    // Restores the full weight only when it is used up; a partly used weight is kept.
    if (server->wlbCurWt < 1) server->wlbCurWt = static_cast<int32_t>(server->wlbMaxWt);
    if (wasDown) serverNoteUp(server, serverNow());
}

// Lifts only the checker's hold. failedAt stays set, so the server is still down until a retry
// succeeds.
void serverHealthRelease(Server* server) {
    std::atomic<int32_t>& held = server->shared ? server->shared->healthHeldDown : server->healthHeldDown;
    // The exchange shows whether a hold was really lifted, so repeated calls do not log again.
    if (held.exchange(0, std::memory_order_relaxed) != 0)
        OV_LOG_WARN(
            "ov_server: serverHealthRelease: %s is no longer health checked; requests retry it after the "
            "retry interval",
            serverLogName(server));
}

// Ignores a null server, and skips zero or negative amounts separately for each direction.
void serverCountBytes(Server* server, int64_t in, int64_t out) {
    if (!server) return;
    if (SharedServerSlot* slot = server->shared) {
        if (in > 0) sharedFigureAdd(slot, SharedFigure::bytesIn, in);
        if (out > 0) sharedFigureAdd(slot, SharedFigure::bytesOut, out);
        return;
    }
    if (in > 0) server->bytesIn.fetch_add(in, std::memory_order_relaxed);
    if (out > 0) server->bytesOut.fetch_add(out, std::memory_order_relaxed);
}

int64_t serverBytesIn(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::bytesIn)
                          : server->bytesIn.load(std::memory_order_relaxed);
}

int64_t serverBytesOut(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::bytesOut)
                          : server->bytesOut.load(std::memory_order_relaxed);
}

void serverCountFailover(Server* server) {
    if (!server) return;
    if (server->shared)
        sharedFigureAdd(server->shared, SharedFigure::failovers);
    else
        server->failovers.fetch_add(1, std::memory_order_relaxed);
}

// Holds a place only for a limited server with shared state; otherwise it returns true and
// reserves nothing. An earlier reservation of this thread is given back first, so a thread holds
// at most one.
bool serverReserveConnection(Server* server) {
    if (!server->shared || server->maxConnectionsCount <= 0) return true;
    serverReleaseReservation();
    if (!sharedSlotTryReserve(server->shared, server->maxConnectionsCount)) return false;
    reservedSlot = server->shared;
    return true;
}

void serverReleaseReservation() {
    // The pointer is cleared as it is read, so a second call does nothing. The last argument is
    // true because reservations are made only on servers with a limit.
    if (reservedSlot) sharedSlotAddInUse(std::exchange(reservedSlot, nullptr), -1, true);
}

void serverCountRequestStart(Server* server) {
    if (SharedServerSlot* slot = server->shared) {
        // A reservation for this slot already counts as a connection in use, so it is taken over
        // rather than added again. One held for another slot is left for the next release.
        if (reservedSlot == slot)
            reservedSlot = nullptr;
        else
            sharedSlotAddInUse(slot, 1, server->maxConnectionsCount > 0);
        sharedFigureAdd(slot, SharedFigure::requests);
        return;
    }
    server->currentConnectionsCount++;
    server->totalRequests++;
}

void serverCountAffinity(Server* server) {
    if (server->shared)
        sharedFigureAdd(server->shared, SharedFigure::affinity);
    else
        server->affinityRequests++;
}

int32_t serverConnectionsInUse(const Server* server) {
    return server->shared ? sharedSlotConnections(server->shared) : server->currentConnectionsCount;
}

// Without shared state a failure moves a request from totalRequests to failedRequests, so the two
// are added: five started and one failed are stored as 4 and 1, giving 5.
int64_t serverAttempts(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::requests)
                          : server->totalRequests + server->failedRequests;
}

int64_t serverFailures(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::failures) : server->failedRequests;
}

int64_t serverRetries(const Server* server) {
    return server->shared ? sharedRead(server->shared->retries) : server->retriesTaken.load(std::memory_order_relaxed);
}

int64_t serverAffinityHits(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::affinity) : server->affinityRequests;
}

int64_t serverFailovers(const Server* server) {
    return server->shared ? sharedFigureRead(server->shared, SharedFigure::failovers)
                          : server->failovers.load(std::memory_order_relaxed);
}

// The reason outlasts a recovery, as marking the server up does not reset it.
int32_t serverDownReason(const Server* server) {
    return server->shared ? server->shared->downReason.load(std::memory_order_relaxed)
                          : server->lastDownReason.load(std::memory_order_relaxed);
}

// A limit of 0 or less means unlimited. With a limit of 10, a count of 9 gives 0 and 10 gives 1; a
// count of -1 becomes a huge unsigned number and also gives 1.
int serverHasReachedMaxConnections(const Server* server) {
    if (server->maxConnectionsCount <= 0) return 0;
    // The count the limit applies to: with shared state, all processes'.
    const int32_t inUse =
        server->shared ? server->shared->inUse.load(std::memory_order_relaxed) : server->currentConnectionsCount;
    OV_LOG_DEBUG(
        "ov_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount "
        "%d, maxConnectionsCount %d.",
        serverLogName(server), inUse, server->maxConnectionsCount);
    // Unsigned on purpose: a count driven below zero by unbalanced
    // bookkeeping must not open the server to unlimited requests.
    return static_cast<uint32_t>(inUse) >= static_cast<uint32_t>(server->maxConnectionsCount) ? 1 : 0;
}

// Closes one serverCountRequestStart: each call gives back one connection, so it must run once for
// each counted request.
void serverSetFailoverStatus(Server* server, int outcome) {
    SharedServerSlot* slot = server->shared;
    if (outcome != OV_OK) {
        if (slot) {
            sharedFigureAdd(slot, SharedFigure::failures);
        } else {
            server->failedRequests++;
            // Takes back the increment made at the start, whereas the shared requests figure keeps
            // counting failed attempts.
            server->totalRequests--;
        }
    }
    applyOutcome(server, outcome, "serverSetFailoverStatus");
    if (slot)
        sharedSlotAddInUse(slot, -1, server->maxConnectionsCount > 0);
    else
        server->currentConnectionsCount--;
    logCounters(server, "serverSetFailoverStatus");
}

// Changes health only; the connection stays counted and no failure is added, so the caller still
// owes the closing call for a counted request.
void serverSetFailoverStatusJustMarkDown(Server* server, int outcome) {
    applyOutcome(server, outcome, "serverSetFailoverStatusJustMarkDown");
    logCounters(server, "serverSetFailoverStatusJustMarkDown");
}

// Gives a number from 0 to n - 1, or 0 when n is not positive.
int32_t getRandom(int32_t n, int64_t requestTime) {
    if (n <= 0) return 0;
    // Load and store are separate steps, so two threads can get the same seed; the thread id mixed
    // in below still sets them apart.
    const uint32_t seed = (SafetySeed.load(std::memory_order_relaxed) + 3571u) % 100000u;
    SafetySeed.store(seed, std::memory_order_relaxed);
    const uint64_t mix = (static_cast<uint64_t>(currentProcessId()) + static_cast<uint64_t>(requestTime)) *
                         static_cast<uint64_t>(currentThreadId());
    unsigned int state = scramble(seed + static_cast<uint32_t>(mix));
    return rand_r(&state) % n;
}
