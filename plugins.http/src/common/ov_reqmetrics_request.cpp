// One measured request: its correlator and text at the start, its detail
// record along the way, its trace record at the end.
#include <cstdio>
#include <cstring>
#include <new>

#include "lib_mpool.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_reqmetrics_process.h"
#include "ov_request_info.h"

namespace {

// reqMetricsCorrelatorGetString uses this size both for the allocation and as the snprintf limit.
// Longer text is cut to 199 characters plus the terminating null.
constexpr int32_t CORRELATOR_TEXT_SIZE = 200;
// The address a correlator names when this machine's could not be found.
constexpr const char* NO_ADDRESS = "n/a";

// Requests without a correlator of their own share these.
const OVReqMetricsCorrelator notInFilterCor{RM_NOT_IN_FILTER_VERSION, NO_ADDRESS, 0, 0, 0, 0};
// The version is what tells the shared correlators apart, and reqMetricsCorrelatorGetString tests
// it before it formats anything. A further shared correlator needs a branch there, or it would be
// printed like a measured one.
const OVReqMetricsCorrelator logDisableCor{RM_LOG_DISABLED_VERSION, NO_ADDRESS, 0, 0, 0, 0};
const OVReqMetricsCorrelator logDisableAndNotInFilterCor{RM_LOG_DISABLED_NOT_IN_FILTER_VERSION, NO_ADDRESS, 0, 0, 0, 0};

// The request record holds the correlator for the core and the ARM
// binding, which only read it.
OVReqMetricsCorrelator* shared(const OVReqMetricsCorrelator& correlator) {
    // The objects passed in are defined const, so writing through the returned pointer is
    // undefined behaviour. The eventNumber increment in reqMetricsReqStart therefore comes after
    // the shared ones have been returned.
    return const_cast<OVReqMetricsCorrelator*>(&correlator);
}

// With a pool the object lives as long as the pool; without one it comes from the heap and the
// caller has to delete it. Either way T{} initialises it, and a failed allocation gives null
// instead of an exception.
template <class T>
T* allocate(MPool* pool) {
    void* memory = pool ? mpoolCalloc(pool, 1, sizeof(T)) : ::operator new(sizeof(T), std::nothrow);
    return memory ? new (memory) T{} : nullptr;
}

}  // namespace

// Null means that metrics are off or that no correlator could be made. A request that is logged
// and inside the filters gets its own correlator; others get a shared one chosen by the two tests.
// The filters are checked even with the log disabled, because that case has two shared
// correlators.
OVReqMetricsCorrelator* reqMetricsReqStart(const OVReqMetrics* rm, RequestInfo* info) {
    if (!rm || !info || !reqMetricsIsRmEnabled(rm)) return nullptr;
    bool inFilters = reqMetricsIsInFilters(rm, info) != 0;
    if (!reqMetricsIsLogEnabled(rm)) return shared(inFilters ? logDisableCor : logDisableAndNotInFilterCor);
    if (!inFilters) return shared(notInFilterCor);
    // Without the request's pool the correlator would outlive the request.
    OVReqMetricsCorrelator* correlator =
        info->pool ? reqMetricsCorrelatorCreate(info->pool, rm->version, reqMetricsGetIP(rm), getMyProcessID(),
                                                reqMetricsGetRequestCounter(), getMyProcessTime())
                   : nullptr;
    if (!correlator) {
        OV_LOG_WARN("ov_reqmetrics: reqMetricsReqStart: null correlator created");
        return nullptr;
    }
    // Creation sets the number to 0, so the text of a new correlator ends in event=1.
    correlator->eventNumber++;
    // A failed allocation does not stop the request: the time setter ignores null, null is stored,
    // and the trace line later reports zeros.
    OVReqMetricsDetail* detail = reqMetricsDetailCreate(info->pool);
    reqMetricsDetailSetTime(detail, getTimeMillis());
    requestInfoSetReqMetricsDetail(info, detail);
    return correlator;
}

// Null stands for no correlator, a disabled log or a failed allocation. A filtered request yields
// the constant marker RM_FILTER_OUT, which writeRmTraceLog recognises; otherwise the text belongs
// to the pool. The caller frees neither.
const char* reqMetricsCorrelatorGetString(MPool* pool, const OVReqMetricsCorrelator* correlator) {
    if (!correlator) return nullptr;
    if (correlator->version == RM_LOG_DISABLED_VERSION || correlator->version == RM_LOG_DISABLED_NOT_IN_FILTER_VERSION)
        return nullptr;
    if (correlator->version == RM_NOT_IN_FILTER_VERSION) return RM_FILTER_OUT;
    char* text = static_cast<char*>(mpoolAlloc(pool, CORRELATOR_TEXT_SIZE));
    if (!text) return nullptr;
    // Version 1 without an address, time 1000, pid 42, request 7 and event 1 give
    // "ver=1,ip=n/a,time=1000,pid=42,reqid=7,event=1". The casts make the fixed-width fields match
    // the format on every platform.
    std::snprintf(text, CORRELATOR_TEXT_SIZE, "ver=%d,ip=%s,time=%lld,pid=%ld,reqid=%lu,event=%ld", correlator->version,
                  correlator->ip ? correlator->ip : NO_ADDRESS, static_cast<long long>(correlator->time),
                  static_cast<long>(correlator->pid), static_cast<unsigned long>(correlator->requestId),
                  static_cast<long>(correlator->eventNumber));
    return text;
}

// The correlator text is taken from rmCorrelator, so it must have been stored there earlier, or no
// trace line is written. The result is 1 even when nothing is logged; 0 means a null argument.
int reqMetricsReqStop(const OVReqMetrics* rm, RequestInfo* info) {
    if (!rm || !info) return 0;
    if (reqMetricsIsLogEnabled(rm))
        writeRmTraceLog(rm, nullptr, extRequestInfoGetRMCorrelator(&info->extRequestInfo), info, info->uri);
    return 1;
}

void writeRmTraceLog(const OVReqMetrics* rm, const char* parent, const char* current, const RequestInfo* info,
                     const char* detail) {
    // The marker is compared by content, so a copy of it also suppresses the line.
    if (!rm || !current || std::strcmp(current, RM_FILTER_OUT) == 0) return;
    // A request without a parent is shown as its own parent, as in the call from
    // reqMetricsReqStop.
    if (!parent) parent = current;
    const OVReqMetricsDetail* record =
        info ? static_cast<const OVReqMetricsDetail*>(requestInfoGetReqMetricsDetail(info)) : nullptr;
    // A start at 1000 and a clock reading of 1250 give elapsed=250. Without a detail record the
    // time and both byte counts are 0.
    int64_t elapsed = record ? getTimeMillis() - record->startTime : 0;
    logAt(LOG_PLUGIN, ovLog, " parent:%s - current:%s type=%s detail=%s elapsed=%ld bytesIn=%ld bytesOut=%ld", parent,
          current, "HTTP", logText(detail), static_cast<long>(elapsed), static_cast<long>(record ? record->bytesIn : 0),
          static_cast<long>(record ? record->bytesOut : 0));
}

// The pool check keeps allocate from falling back to the heap, so a detail never needs a delete.
OVReqMetricsDetail* reqMetricsDetailCreate(MPool* pool) { return pool ? allocate<OVReqMetricsDetail>(pool) : nullptr; }

void reqMetricsDetailSetTime(OVReqMetricsDetail* detail, int64_t ms) {
    if (detail) detail->startTime = ms;
}

// Adds to the running total, so it can be called once per piece: 100 and then 50 raise bytesIn by
// 150.
void reqMetricsDetailAddBytesIn(OVReqMetricsDetail* detail, int64_t n) {
    if (detail) detail->bytesIn += n;
}

void reqMetricsDetailAddBytesOut(OVReqMetricsDetail* detail, int64_t n) {
    if (detail) detail->bytesOut += n;
}

void reqMetricsDetailSetRc(OVReqMetricsDetail* detail, int32_t rc) {
    if (detail) detail->rc = rc;
}

// The address is copied with the correlator: the record it comes from
// belongs to a configuration that a reload may destroy while the request
// still runs.
OVReqMetricsCorrelator* reqMetricsCorrelatorCreate(MPool* pool, int32_t version, const char* ip, int32_t pid,
                                                   uint64_t requestId, int64_t time) {
    // Unlike a detail, a correlator may be made without a pool; it is then a heap object that the
    // caller must delete.
    OVReqMetricsCorrelator* correlator = allocate<OVReqMetricsCorrelator>(pool);
    if (!correlator) return nullptr;
    correlator->version = version;
    // Without a pool only the pointer is kept, so the caller's text must outlive the correlator. A
    // null address stays null and is printed as NO_ADDRESS.
    correlator->ip = pool && ip ? mpoolStrdup(pool, ip) : ip;
    correlator->pid = pid;
    correlator->time = time;
    correlator->requestId = requestId;
    correlator->eventNumber = 0;
    return correlator;
}

// 0 stands for a null correlator, but the shared correlators carry 0 as well, so it does not tell
// the two apart.
int64_t reqMetricsCorrelatorGetTime(const OVReqMetricsCorrelator* correlator) {
    return correlator ? correlator->time : 0;
}

uint64_t reqMetricsCorrelatorGetReqCtr(const OVReqMetricsCorrelator* correlator) {
    return correlator ? correlator->requestId : 0;
}

int64_t reqMetricsCorrelatorGetEventCtr(const OVReqMetricsCorrelator* correlator) {
    return correlator ? correlator->eventNumber : 0;
}

const char* reqMetricsCorrelatorGetIP(const OVReqMetricsCorrelator* correlator) {
    return correlator ? correlator->ip : nullptr;
}
