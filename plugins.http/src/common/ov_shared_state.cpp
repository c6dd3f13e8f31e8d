// The shared segment: its layout, the claiming and freeing of server slots,
// the per-process ledger of what each process holds, and taking back what a
// dead process held.
#include "ov_shared_state.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// More serving processes than this over the life of the segment are fine:
// the entries of dead processes are reused.  A process that finds none
// free still shares the figures; only what it holds when it dies is lost.
constexpr uint32_t PROCESS_ENTRIES = 1024;

constexpr uint32_t SEGMENT_MAGIC = 0x4f525653;  // "ORVS", and the layout's version below
constexpr uint32_t SEGMENT_LAYOUT = 5;
// Where the parent finds its segment again when the web server unloads and
// reloads the plug-in at a restart (Apache does): "PID:ADDRESS:BYTES".
constexpr const char* SEGMENT_VARIABLE = "ORV_SHARED_STATE_SEGMENT";

struct SegmentHeader {
    uint32_t magic;
    uint32_t layout;
    uint32_t slotCount;
    uint32_t processCount;
    std::atomic<int32_t> claimLock;  // pid of the process claiming or freeing slots, 0 when free
    std::atomic<uint64_t> refusedClaims;
    std::atomic<int64_t> lastReap;  // seconds since the epoch
    // Health checks: holder pid in the high half, the monotonic second its
    // lease runs to in the low half; 0 when free.
    std::atomic<uint64_t> healthCheckLease;
    // Entries ever taken, a prefix of the table: scans stop there, so that
    // a process touches (and counts in its resident memory) only the pages
    // of entries in use, not the whole table.
    std::atomic<uint32_t> entriesTaken;
};

// What one process holds: references to slots and connections in use.
struct ProcessEntry {
    std::atomic<int32_t> pid;  // 0: free; negative: being reaped
    // Followed by slotCount counters of references, then slotCount of
    // connections in use.
};

struct Segment {
    SegmentHeader* header = nullptr;
    SharedServerSlot* slots = nullptr;
    char* entries = nullptr;
    size_t entryStride = 0;
};

Segment segment;
std::atomic<bool> segmentReady{false};
// References held by the configurations of a copy of the plug-in that the
// web server unloaded, by slot; dropped once this copy has bound its own.
std::vector<int32_t> inheritedReferences;
// The calling process's entry; set in the parent at creation and in every
// child by the fork handler, so that the forwarding path never asks the
// kernel for its process id.
std::atomic<ProcessEntry*> ownEntry{nullptr};
std::atomic<int32_t> ownPid{0};

uint32_t entriesToScan() {
    return std::min(segment.header->entriesTaken.load(std::memory_order_acquire), segment.header->processCount);
}

ProcessEntry* entryAt(uint32_t index) {
    return reinterpret_cast<ProcessEntry*>(segment.entries + index * segment.entryStride);
}

std::atomic<int32_t>* entryRefs(ProcessEntry* entry) {
    return reinterpret_cast<std::atomic<int32_t>*>(reinterpret_cast<char*>(entry) + sizeof(std::atomic<int32_t>));
}

std::atomic<int32_t>* entryInUse(ProcessEntry* entry) { return entryRefs(entry) + segment.header->slotCount; }
// Requests in progress of every server, limited or not: what the status
// page shows, without a write to the slot for a server without a limit.
std::atomic<int32_t>* entryBusy(ProcessEntry* entry) { return entryInUse(entry) + segment.header->slotCount; }

size_t roundUp(size_t n) { return (n + 63) / 64 * 64; }

size_t countersSize(uint32_t slots) {
    return roundUp(sizeof(std::atomic<int32_t>) * (1 + 3 * static_cast<size_t>(slots)));
}

constexpr size_t FIGURES = static_cast<size_t>(SharedFigure::count);

// The figures this process counted for each slot, after the counters.
std::atomic<int64_t>* entryFigures(const ProcessEntry* entry, uint32_t index) {
    char* base = reinterpret_cast<char*>(const_cast<ProcessEntry*>(entry)) + countersSize(segment.header->slotCount);
    return reinterpret_cast<std::atomic<int64_t>*>(base) + static_cast<size_t>(index) * FIGURES;
}

// The slot's share of a figure: what processes that ended counted.
std::atomic<int64_t>& slotFigure(SharedServerSlot* slot, SharedFigure figure) {
    switch (figure) {
        case SharedFigure::requests:
            return slot->requests;
        case SharedFigure::failures:
            return slot->failures;
        case SharedFigure::affinity:
            return slot->affinity;
        case SharedFigure::failovers:
            return slot->failovers;
        case SharedFigure::bytesIn:
            return slot->bytesIn;
        default:
            return slot->bytesOut;
    }
}

uint32_t slotIndex(const SharedServerSlot* slot) { return static_cast<uint32_t>(slot - segment.slots); }

// A zombie (dead, not yet waited for by its parent) counts as dead.
bool processAlive(int32_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* stat = std::fopen(path, "r");
    if (!stat) return true;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    return !(close && close[1] == ' ' && close[2] == 'Z');
}

void drainEntry(ProcessEntry* entry);

// The entry of the calling process.  A parent that reloaded the plug-in
// keeps the one it had; a new child that finds one with its pid has a dead
// predecessor's (the pid was reused before anyone took it back), whose
// holdings are taken back first.
void bindOwnEntry(bool keepExisting) {
    const int32_t pid = static_cast<int32_t>(getpid());
    ownPid.store(pid, std::memory_order_relaxed);
    for (uint32_t i = 0; i < entriesToScan(); ++i) {
        ProcessEntry* entry = entryAt(i);
        if (entry->pid.load(std::memory_order_acquire) != pid) continue;
        if (!keepExisting) drainEntry(entry);
        ownEntry.store(entry, std::memory_order_release);
        return;
    }
    for (uint32_t i = 0; i < segment.header->processCount; ++i) {
        ProcessEntry* entry = entryAt(i);
        int32_t expected = 0;
        if (entry->pid.compare_exchange_strong(expected, pid, std::memory_order_acq_rel)) {
            uint32_t taken = segment.header->entriesTaken.load(std::memory_order_relaxed);
            while (taken < i + 1 &&
                   !segment.header->entriesTaken.compare_exchange_weak(taken, i + 1, std::memory_order_acq_rel)) {}
            ownEntry.store(entry, std::memory_order_release);
            return;
        }
    }
    ownEntry.store(nullptr, std::memory_order_release);
}

void afterForkInChild() {
    if (segmentReady.load(std::memory_order_acquire)) bindOwnEntry(false);
}

// Claiming and freeing slots are rare (configuration loads) and are
// serialised by a lock word holding the claimer's pid; a claimer that died
// holding it is detected and the lock taken over.
class ClaimLock {
public:
    ClaimLock() {
        const int32_t me = ownPid.load(std::memory_order_relaxed);
        for (unsigned spins = 0;; ++spins) {
            int32_t holder = 0;
            if (segment.header->claimLock.compare_exchange_weak(holder, me, std::memory_order_acquire)) return;
            if (spins % 1024 == 1023 && holder != 0 && !processAlive(holder) &&
                segment.header->claimLock.compare_exchange_strong(holder, me, std::memory_order_acquire))
                return;
            sched_yield();
        }
    }
    ~ClaimLock() { segment.header->claimLock.store(0, std::memory_order_release); }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
};

bool makeKey(const char* group, const char* server, const char* cloneID, char* key) {
    const std::string text = sharedStateKey(group, server, cloneID);
    if (text.size() >= SHARED_SLOT_KEY_SIZE) return false;
    std::memcpy(key, text.c_str(), text.size() + 1);
    return true;
}

void resetFigures(SharedServerSlot* slot) {
    slot->failedAt.store(0, std::memory_order_relaxed);
    slot->retryingSince.store(0, std::memory_order_relaxed);
    slot->downReason.store(0, std::memory_order_relaxed);
    slot->inUse.store(0, std::memory_order_relaxed);
    slot->healthHeldDown.store(0, std::memory_order_relaxed);
    // A slot just claimed: the loader that bound it decides whether it ramps
    // and applies its Drain attribute (ov_server_drain_load.cpp).
    slot->upSince.store(-1, std::memory_order_relaxed);
    slot->draining.store(0, std::memory_order_relaxed);
    slot->drainConfigured.store(-1, std::memory_order_relaxed);
    slot->lastAffinity.store(0, std::memory_order_relaxed);
    for (auto* counter : {&slot->requests, &slot->failures, &slot->retries, &slot->affinity, &slot->failovers,
                          &slot->bytesIn, &slot->bytesOut})
        counter->store(0, std::memory_order_relaxed);
    const uint32_t index = slotIndex(slot);
    for (uint32_t i = 0; i < entriesToScan(); ++i) {
        std::atomic<int64_t>* figures = entryFigures(entryAt(i), index);
        for (size_t f = 0; f < FIGURES; ++f) figures[f].store(0, std::memory_order_relaxed);
    }
}

// The caller holds the claim lock.
void dropReference(uint32_t index, int32_t count) {
    SharedServerSlot* slot = &segment.slots[index];
    if (slot->refs.fetch_sub(count, std::memory_order_acq_rel) - count <= 0) {
        slot->refs.store(0, std::memory_order_relaxed);
        slot->key[0] = '\0';
    }
}

// Gives back what a dead process held.
void drainEntry(ProcessEntry* entry) {
    ClaimLock lock;
    const uint32_t slots = segment.header->slotCount;
    std::atomic<int32_t>* refs = entryRefs(entry);
    std::atomic<int32_t>* inUse = entryInUse(entry);
    for (uint32_t s = 0; s < slots; ++s) {
        const int32_t busy = inUse[s].exchange(0, std::memory_order_relaxed);
        if (busy != 0) segment.slots[s].inUse.fetch_sub(busy, std::memory_order_relaxed);
        entryBusy(entry)[s].store(0, std::memory_order_relaxed);
        // What it counted stays the farm's.
        std::atomic<int64_t>* figures = entryFigures(entry, s);
        for (size_t f = 0; f < FIGURES; ++f)
            if (const int64_t n = figures[f].exchange(0, std::memory_order_relaxed))
                slotFigure(&segment.slots[s], static_cast<SharedFigure>(f)).fetch_add(n, std::memory_order_relaxed);
        const int32_t held = refs[s].exchange(0, std::memory_order_relaxed);
        if (held > 0) dropReference(s, held);
    }
}

}  // namespace

namespace {

size_t entryStride(uint32_t slots) {
    return countersSize(slots) + roundUp(sizeof(std::atomic<int64_t>) * FIGURES * static_cast<size_t>(slots));
}

void publish(char* bytes) {
    segment.header = reinterpret_cast<SegmentHeader*>(bytes);
    const uint32_t slots = segment.header->slotCount;
    const size_t headerSize = roundUp(sizeof(SegmentHeader));
    segment.slots = reinterpret_cast<SharedServerSlot*>(bytes + headerSize);
    segment.entries = bytes + headerSize + roundUp(sizeof(SharedServerSlot) * slots);
    segment.entryStride = entryStride(slots);
    segmentReady.store(true, std::memory_order_release);
    bindOwnEntry(true);
    // Registered by this copy of the plug-in: the C library forgets the
    // handler of a plug-in that is unloaded.
    static const bool handlerInstalled = pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;
    (void)handlerInstalled;
}

// The segment this process made before the plug-in was unloaded and loaded
// again; only the process that made it may take it (another process with
// the variable in its environment, started by exec, does not have the
// mapping).
bool adoptEarlierSegment() {
    const char* value = std::getenv(SEGMENT_VARIABLE);
    if (!value) return false;
    int pid = 0;
    void* address = nullptr;
    size_t bytes = 0;
    if (std::sscanf(value, "%d:%p:%zu", &pid, &address, &bytes) != 3 || pid != static_cast<int>(getpid()) || !address)
        return false;
    const auto* header = static_cast<const SegmentHeader*>(address);
    if (header->magic != SEGMENT_MAGIC || header->layout != SEGMENT_LAYOUT) return false;
    publish(static_cast<char*>(address));
    // What the entry holds now belongs to configurations of the unloaded
    // copy, which nothing can reach or release any more.
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_acquire)) {
        std::atomic<int32_t>* refs = entryRefs(entry);
        inheritedReferences.assign(segment.header->slotCount, 0);
        for (uint32_t i = 0; i < segment.header->slotCount; ++i)
            inheritedReferences[i] = refs[i].load(std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

bool sharedStateCreate(uint32_t slots, std::string* why) {
    if (segmentReady.load(std::memory_order_acquire)) return true;
    if (adoptEarlierSegment()) return true;
    if (slots == 0 || slots > SHARED_STATE_MAX_SLOTS) {
        if (why) *why = "the slot count must be between 1 and " + std::to_string(SHARED_STATE_MAX_SLOTS);
        return false;
    }
    const size_t headerSize = roundUp(sizeof(SegmentHeader));
    const size_t slotsSize = roundUp(sizeof(SharedServerSlot) * slots);
    const size_t total = headerSize + slotsSize + entryStride(slots) * PROCESS_ENTRIES;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        if (why) *why = std::string("mmap of ") + std::to_string(total) + " bytes failed: " + std::strerror(errno);
        return false;
    }
    // A fresh anonymous mapping is zero-filled: every slot and entry is free.
    // It is never unmapped: children forked from this process use it.
    char* bytes = static_cast<char*>(base);
    new (bytes) SegmentHeader{SEGMENT_MAGIC, SEGMENT_LAYOUT, slots, PROCESS_ENTRIES, {0}, {0}, {0}, {0}, {0}};
    auto* slotTable = reinterpret_cast<SharedServerSlot*>(bytes + headerSize);
    for (uint32_t i = 0; i < slots; ++i) new (&slotTable[i]) SharedServerSlot;
    char text[96];
    std::snprintf(text, sizeof text, "%d:%p:%zu", static_cast<int>(getpid()), base, total);
    setenv(SEGMENT_VARIABLE, text, 1);
    publish(bytes);
    return true;
}

bool sharedStateAvailable() { return segmentReady.load(std::memory_order_acquire); }

uint32_t sharedStateSlotCount() { return sharedStateAvailable() ? segment.header->slotCount : 0; }

uint32_t sharedStateSlotsInUse() {
    uint32_t used = 0;
    for (uint32_t i = 0; i < sharedStateSlotCount(); ++i)
        if (segment.slots[i].refs.load(std::memory_order_relaxed) > 0) ++used;
    return used;
}

uint64_t sharedStateRefusedClaims() {
    return sharedStateAvailable() ? segment.header->refusedClaims.load(std::memory_order_relaxed) : 0;
}

SharedServerSlot* sharedStateAcquire(const char* group, const char* server, const char* cloneID, std::string* why) {
    if (!sharedStateAvailable()) {
        if (why) *why = "no shared segment was made at start-up";
        return nullptr;
    }
    char key[SHARED_SLOT_KEY_SIZE];
    if (!makeKey(group, server, cloneID, key)) {
        if (why)
            *why = "group, server and clone id are longer than " + std::to_string(SHARED_SLOT_KEY_SIZE - 3) +
                   " characters together";
        return nullptr;
    }
    ClaimLock lock;
    SharedServerSlot* found = nullptr;
    SharedServerSlot* free = nullptr;
    for (uint32_t i = 0; i < segment.header->slotCount && !found; ++i) {
        SharedServerSlot* slot = &segment.slots[i];
        if (slot->refs.load(std::memory_order_relaxed) == 0) {
            if (!free) free = slot;
        } else if (std::strcmp(slot->key, key) == 0) {
            found = slot;
        }
    }
    if (!found) {
        if (!free) {
            segment.header->refusedClaims.fetch_add(1, std::memory_order_relaxed);
            if (why)
                *why = "all " + std::to_string(segment.header->slotCount) + " slots are taken (raise SharedStateSlots)";
            return nullptr;
        }
        found = free;
        resetFigures(found);
        std::memcpy(found->key, key, sizeof key);
    }
    found->refs.fetch_add(1, std::memory_order_acq_rel);
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_acquire))
        entryRefs(entry)[slotIndex(found)].fetch_add(1, std::memory_order_relaxed);
    return found;
}

void sharedStateRelease(SharedServerSlot* slot) {
    if (!slot || !sharedStateAvailable()) return;
    ClaimLock lock;
    const uint32_t index = slotIndex(slot);
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_acquire)) {
        std::atomic<int32_t>& held = entryRefs(entry)[index];
        if (held.load(std::memory_order_relaxed) > 0) held.fetch_sub(1, std::memory_order_relaxed);
    }
    dropReference(index, 1);
}

void sharedStateDropInheritedReferences() {
    if (inheritedReferences.empty() || !sharedStateAvailable()) return;
    ClaimLock lock;
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_acquire)) {
        std::atomic<int32_t>* refs = entryRefs(entry);
        for (uint32_t i = 0; i < inheritedReferences.size(); ++i) {
            const int32_t held = inheritedReferences[i];
            if (held <= 0) continue;
            refs[i].fetch_sub(held, std::memory_order_relaxed);
            dropReference(i, held);
        }
    }
    inheritedReferences.clear();
}

void sharedStateReapDeadProcesses() {
    if (!sharedStateAvailable()) return;
    for (uint32_t i = 0; i < entriesToScan(); ++i) {
        ProcessEntry* entry = entryAt(i);
        int32_t pid = entry->pid.load(std::memory_order_acquire);
        if (pid <= 0 || processAlive(pid)) continue;
        // Only one process takes an entry back.
        if (!entry->pid.compare_exchange_strong(pid, -pid, std::memory_order_acq_rel)) continue;
        drainEntry(entry);
        entry->pid.store(0, std::memory_order_release);
    }
}

void sharedStateReapIfDue(int64_t now) {
    if (!sharedStateAvailable()) return;
    int64_t last = segment.header->lastReap.load(std::memory_order_relaxed);
    if (now <= last || !segment.header->lastReap.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    sharedStateReapDeadProcesses();
}

bool sharedSlotTryReserve(SharedServerSlot* slot, int32_t limit) {
    int32_t current = slot->inUse.load(std::memory_order_relaxed);
    do {
        if (current >= limit) return false;
    } while (!slot->inUse.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_relaxed)) {
        entryInUse(entry)[slotIndex(slot)].fetch_add(1, std::memory_order_relaxed);
        entryBusy(entry)[slotIndex(slot)].fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

void sharedSlotAddInUse(SharedServerSlot* slot, int32_t delta, bool limited) {
    ProcessEntry* entry = ownEntry.load(std::memory_order_relaxed);
    if (limited || !entry) {
        slot->inUse.fetch_add(delta, std::memory_order_relaxed);
        if (entry) entryInUse(entry)[slotIndex(slot)].fetch_add(delta, std::memory_order_relaxed);
    }
    if (entry) entryBusy(entry)[slotIndex(slot)].fetch_add(delta, std::memory_order_relaxed);
}

int32_t sharedSlotConnections(const SharedServerSlot* slot) {
    const uint32_t index = slotIndex(slot);
    int32_t total = 0;
    for (uint32_t i = 0; i < entriesToScan(); ++i) {
        ProcessEntry* entry = entryAt(i);
        if (entry->pid.load(std::memory_order_relaxed) > 0)
            total += entryBusy(entry)[index].load(std::memory_order_relaxed);
    }
    return total;
}

namespace {

uint64_t leaseWord(int32_t pid, int64_t until) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(until);
}

}  // namespace

bool sharedStateHoldHealthCheckLease(int64_t now, int64_t until) {
    if (!sharedStateAvailable()) return false;
    std::atomic<uint64_t>& lease = segment.header->healthCheckLease;
    const int32_t me = ownPid.load(std::memory_order_relaxed);
    uint64_t current = lease.load(std::memory_order_acquire);
    const auto holder = static_cast<int32_t>(current >> 32);
    const auto end = static_cast<int64_t>(current & 0xffffffffu);
    // A holder that died is replaced at once, one whose lease ran out (hung,
    // or stopped without giving it up) once it has run out.
    if (holder != me && holder != 0 && now <= end && processAlive(holder)) return false;
    return lease.compare_exchange_strong(current, leaseWord(me, until), std::memory_order_acq_rel);
}

void sharedStateReleaseHealthCheckLease() {
    if (!sharedStateAvailable()) return;
    std::atomic<uint64_t>& lease = segment.header->healthCheckLease;
    uint64_t current = lease.load(std::memory_order_acquire);
    if (static_cast<int32_t>(current >> 32) == ownPid.load(std::memory_order_relaxed))
        lease.compare_exchange_strong(current, 0, std::memory_order_acq_rel);
}

void sharedFigureAdd(SharedServerSlot* slot, SharedFigure figure, int64_t n) {
    if (ProcessEntry* entry = ownEntry.load(std::memory_order_relaxed))
        entryFigures(entry, slotIndex(slot))[static_cast<size_t>(figure)].fetch_add(n, std::memory_order_relaxed);
    else
        slotFigure(slot, figure).fetch_add(n, std::memory_order_relaxed);
}

int64_t sharedFigureRead(const SharedServerSlot* slot, SharedFigure figure) {
    auto* own = const_cast<SharedServerSlot*>(slot);
    int64_t total = slotFigure(own, figure).load(std::memory_order_relaxed);
    const uint32_t index = slotIndex(slot);
    for (uint32_t i = 0; i < entriesToScan(); ++i) {
        const ProcessEntry* entry = entryAt(i);
        if (entry->pid.load(std::memory_order_relaxed) == 0) continue;
        total += entryFigures(entry, index)[static_cast<size_t>(figure)].load(std::memory_order_relaxed);
    }
    return total;
}

std::string sharedStateKey(const char* group, const char* server, const char* cloneID) {
    return std::string(group ? group : "") + '\x1f' + (server ? server : "") + '\x1f' + (cloneID ? cloneID : "");
}
