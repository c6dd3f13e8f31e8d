// Run-time state of the farm shared by every serving process of the web
// server: one anonymous shared mapping, made in the parent before the
// children fork, holding a fixed table of per-server slots.
//
// A slot is found by its key (group name, server name, clone id), so every
// process, and every configuration a process reloads, that names the same
// server uses the same slot: mark-down, the retry of a marked-down server,
// connections in use and the request counters are the farm's, not one
// process's.  Slots are claimed and released only while a configuration is
// loaded or destroyed; the forwarding path touches the slot's fields with
// relaxed atomics alone.
//
// Each process also has an entry in the segment that remembers the slot
// references and connections in use it holds, so that the figures of a
// process that died without releasing them can be taken back
// (sharedStateReapDeadProcesses).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

constexpr uint32_t SHARED_STATE_DEFAULT_SLOTS = 256;
constexpr uint32_t SHARED_STATE_MAX_SLOTS = 65536;
constexpr size_t SHARED_SLOT_KEY_SIZE = 256;

// Three groups on cache lines of their own, so that what every request
// writes (the figures, from every process) does not evict what every
// selection reads (the state, written only when it changes).
struct SharedServerSlot {
    // Identity, written when the slot is claimed or freed.
    std::atomic<int32_t> refs{0};  // configurations (of all processes) naming this server; 0: free
    char key[SHARED_SLOT_KEY_SIZE]{};
    // State: read by every selection, written when it changes.
    alignas(64) std::atomic<int64_t> failedAt{0};  // 0 while up, else when it was marked down
    std::atomic<int64_t> retryingSince{0};         // 0, or when a process took the retry of a down server
    std::atomic<int32_t> downReason{0};            // outcome that marked it down
    std::atomic<int32_t> healthHeldDown{0};        // 1 while the health checker holds the server down
    std::atomic<int64_t> upSince{0};               // when it came up or was added; 0: not ramping; -1: just claimed
    std::atomic<int32_t> draining{0};              // 1: takes only requests its sessions name (every process)
    std::atomic<int32_t> drainConfigured{-1};      // Drain attribute a load applied last; -1: none yet
    // Written by requests: connections in use, all processes, and the
    // figures of processes that ended (sharedFigureRead adds the others').
    alignas(64) std::atomic<int32_t> inUse{0};  // requests in progress, all processes
    std::atomic<int64_t> requests{0};           // attempts started
    std::atomic<int64_t> failures{0};           // attempts that ended with a failure
    std::atomic<int64_t> retries{0};            // retries of the server while it was marked down
    std::atomic<int64_t> affinity{0};           // requests routed here by session affinity
    std::atomic<int64_t> failovers{0};          // requests that moved on to another server after a failure here
    std::atomic<int64_t> bytesIn{0};            // bytes received from the server
    std::atomic<int64_t> bytesOut{0};           // bytes sent to the server
    std::atomic<int64_t> lastAffinity{0};       // latest request routed here by affinity; 0: none
};

// Makes the segment with room for `slots` servers (the process's first
// call; later calls keep the segment and give true).  False, with the reason
// in `why`, when the mapping cannot be made.  Call it in the parent before
// the serving children fork.
bool sharedStateCreate(uint32_t slots, std::string* why);
bool sharedStateAvailable();
uint32_t sharedStateSlotCount();
// Slots in use and the claims refused because the table was full.
uint32_t sharedStateSlotsInUse();
uint64_t sharedStateRefusedClaims();

// What names a server across processes and reloads: its group's name,
// its own and its clone id (null counts as empty).
std::string sharedStateKey(const char* group, const char* server, const char* cloneID);

// The slot of a server, found or claimed, with one more reference held by
// the calling process; null with the reason in `why` when there is no
// segment, the key is too long or the table is full.
SharedServerSlot* sharedStateAcquire(const char* group, const char* server, const char* cloneID, std::string* why);
// Drops a reference of the calling process; the last one frees the slot.
void sharedStateRelease(SharedServerSlot* slot);

// After a web server unloaded and loaded the plug-in again (an Apache
// restart), the parent finds its segment again; the references of the
// configurations of the unloaded copy are dropped by this call, made once
// the new copy has bound its own, so that a restart keeps the state of the
// servers it keeps and frees the slots of the others.
void sharedStateDropInheritedReferences();

// Takes back the references and connections of processes that ended
// without releasing them.  Cheap enough for reloads and status requests,
// not for every request.
void sharedStateReapDeadProcesses();
// The same at most once a second for the whole farm: for a server found at
// its connection limit, whose connections may be held by a process that
// died.
void sharedStateReapIfDue(int64_t now);

// Connections in use.  The slot counts those of a server with a limit
// (MaxConnections), for all processes, so that the limit holds across
// them; sharedSlotTryReserve counts one more only while the slot is below
// `limit`.  Every process also counts its own, of every server, which is
// all a server without a limit needs: then no request writes the slot.
bool sharedSlotTryReserve(SharedServerSlot* slot, int32_t limit);
void sharedSlotAddInUse(SharedServerSlot* slot, int32_t delta, bool limited);
// Requests in progress on the server, all processes, limited or not.
int32_t sharedSlotConnections(const SharedServerSlot* slot);

// Health checks: the lease that lets one process of the web server run
// them.  True when the calling process holds it until `until` (seconds of
// the system's monotonic clock): taken now because it was free, had run
// out (`now` past its end) or its holder died, or renewed.  False while
// another live process holds it.
bool sharedStateHoldHealthCheckLease(int64_t now, int64_t until);
// Gives the lease up when the calling process holds it.
void sharedStateReleaseHealthCheckLease();

// A server's figures, counted by each process in its own entry (so that no
// two processes write the same cache line on every request) and read as
// the farm's: the slot's share, which holds what processes that ended had
// counted, plus every live process's.  While a dead process's figures are
// folded into the slot a reader may miss them for a moment.
enum class SharedFigure { requests, failures, affinity, failovers, bytesIn, bytesOut, count };
void sharedFigureAdd(SharedServerSlot* slot, SharedFigure figure, int64_t n = 1);
int64_t sharedFigureRead(const SharedServerSlot* slot, SharedFigure figure);

inline void sharedCount(std::atomic<int64_t>& counter, int64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}
inline int64_t sharedRead(const std::atomic<int64_t>& counter) { return counter.load(std::memory_order_relaxed); }
