// The servlet's messages, the loop that reads them, and what a monitor
// does and answers for each.
#include <cstdint>

#include "esiCache.h"
#include "esiMonitor.h"
#include "esiMonitorInternal.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUtil.h"

namespace {

// The numbers travel over the connection and must match the servlet's.
enum MessageType : int32_t {
    MSG_GET_PID = 1,
    MSG_GATHER = 2,
    MSG_RESET_COUNTERS = 3,
    MSG_INVALIDATE_CACHE = 4,
    MSG_INVALIDATE_ID = 5,
};

// Tags written ahead of the values in a gather reply, so they are part of the wire format too.
enum RecordType : int32_t {
    REC_GATHER = 2,
    REC_END = 6,
    REC_HITS = 7,
    REC_MISSES_BY_URL = 8,
    REC_MISSES_BY_ID = 9,
    REC_EXPIRES = 10,
    REC_EVICTIONS = 11,
    REC_CACHE_ENTRY = 12,
    REC_INVALIDATE_REQUESTS = 14,
    REC_INVALIDATED_ELEMENTS = 15,
};

// Ties a bit of the servlet's request mask to the record it asks for and the function that
// supplies the number when the reply is built.
struct CounterItem {
    int32_t bit;
    RecordType record;
    const char* logText;
    uint64_t (*value)();
};

// In the order the servlet expects them.
const CounterItem counterItems[] = {
    {0x80, REC_HITS, "ESI: esiMonitorRun: cache hits", esiResponseCacheGetNumHits},
    {0x100, REC_MISSES_BY_URL, "ESI: esiMonitorRun: misses by url", esiRulesCacheGetNumMisses},
    {0x200, REC_MISSES_BY_ID, "ESI: esiMonitorRun: misses by id", esiResponseCacheGetNumMisses},
    {0x400, REC_EXPIRES, "ESI: esiMonitorRun: expires", esiResponseCacheGetNumExpires},
    {0x800, REC_EVICTIONS, "ESI: esiMonitorRun: evictions", esiResponseCacheGetNumEvicts},
    {0x4000, REC_INVALIDATE_REQUESTS, "ESI: esiMonitorRun: invalidate requests", esiResponseCacheGetNumInvReqs},
    {0x8000, REC_INVALIDATED_ELEMENTS, "ESI: esiMonitorRun: invalidated elements", esiResponseCacheGetNumInvEles},
};
// Kept out of the table because it yields one record per cached entry instead of a single number.
constexpr int32_t CACHE_ENTRIES_BIT = 0x1000;

// Called by the cache scan for each response. Every entry is closed by its own REC_END, apart from
// the one that ends the whole reply. Once a failed write has marked the monitor down, it returns 0
// in place of ESI_SCAN_CONTINUE.
int writeEntry(void* object, void* argument) {
    auto* monitor = static_cast<esiMonitor*>(argument);
    ESI_DEBUG("ESI: esiMonitorWriteEntry: entry");
    esiMonitorWriteInt(monitor, REC_CACHE_ENTRY);
    esiMonitorWriteStr(monitor, esiResponseGetCacheId(static_cast<esiResponse*>(object)));
    esiMonitorWriteInt(monitor, REC_END);
    ESI_DEBUG("ESI: esiMonitorWriteEntry: exit");
    return monitor->markedDown ? 0 : ESI_SCAN_CONTINUE;
}

// Builds the whole reply from a mask read off the connection. For 0x480 it writes 2, then 7 and
// the hits, 10 and the expires, and 6 at the end. Bits without a meaning here are ignored, so a
// mask of 0 gives just 2 and 6.
bool gather(esiMonitor* monitor) {
    ESI_DEBUG("ESI: esiMonitorRun: gather begin");
    int32_t wanted = 0;
    if (!esiMonitorReadInt(monitor, &wanted)) return false;
    esiMonitorWriteInt(monitor, REC_GATHER);
    for (const CounterItem& item : counterItems) {
        if (!(wanted & item.bit)) continue;
        ESI_DEBUG("%s", item.logText);
        esiMonitorWriteInt(monitor, item.record);
        // Only the low 32 bits are sent: a count of 4294967297 arrives as 1, and 3000000000 has
        // the bit pattern of a negative number.
        esiMonitorWriteInt(monitor, static_cast<int32_t>(static_cast<uint32_t>(item.value())));
    }
    if (wanted & CACHE_ENTRIES_BIT) {
        ESI_DEBUG("ESI: esiMonitorRun: begin cache entries");
        esiResponseCacheScan(writeEntry, monitor);
        ESI_DEBUG("ESI: esiMonitorRun: end cache entries");
    }
    esiMonitorWriteInt(monitor, REC_END);
    ESI_DEBUG("ESI: esiMonitorRun: gather end");
    return true;
}

}  // namespace

bool esiMonitorHandleMessage(esiMonitor* monitor, int32_t type) {
    switch (type) {
        case MSG_GET_PID:
            ESI_DEBUG("ESI: esiMonitorRun: get PID");
            // The process id goes out bare, without a record type or REC_END.
            esiMonitorWriteInt(monitor, static_cast<int32_t>(esiGetMyPid()));
            break;
        case MSG_GATHER:
            if (!gather(monitor)) return false;
            break;
        case MSG_RESET_COUNTERS:
            ESI_DEBUG("ESI: esiMonitorRun: reset counters");
            esiResponseCacheResetCounters();
            esiRulesCacheResetCounters();
            break;
        case MSG_INVALIDATE_CACHE:
            ESI_DEBUG("ESI: esiMonitorRun: invalidate cache");
            esiRulesCacheInvalidate();
            esiResponseCacheInvalidate();
            break;
        case MSG_INVALIDATE_ID: {
            ESI_DEBUG("ESI: esiMonitorRun: invalidate id");
            const char* id = nullptr;
            if (!esiMonitorReadStr(monitor, &id)) return false;
            esiResponseCacheInvalidateGroup(id);
            break;
        }
        default:
            // The length of an unknown message is unknown too, so the start of the next one cannot
            // be found and the loop has to end.
            ESI_ERR("ESI: esiMonitorRun: invalid message type: %d", type);
            return false;
    }
    esiMonitorFlushOut(monitor);
    return true;
}

void esiMonitorServe(esiMonitor* monitor) {
    while (!monitor->markedDown) {
        int32_t type = 0;
        const bool read = esiMonitorReadInt(monitor, &type);
        ESI_DEBUG("ESI:  esiMonitor: show the msgtype =%d= and monstopped=%d= at the start of the while.", type,
                  monitor->markedDown ? 1 : 0);
        // The read can block for a long time, and the monitor may be marked down meanwhile; a
        // message that still arrives is then not carried out.
        if (!read || monitor->markedDown) break;
        ESI_DEBUG("ESI: esiMonitorRun: msg type %d", type);
        // Each reply starts from an empty buffer; clearing keeps the capacity reserved when the
        // monitor was created.
        monitor->out.clear();
        if (!esiMonitorHandleMessage(monitor, type)) break;
    }
}
