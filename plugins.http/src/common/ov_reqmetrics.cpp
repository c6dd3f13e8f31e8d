// The request-metrics record: its settings as the loader gives them and
// their report in the log.
#include "ov_reqmetrics.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ov_arm.h"
#include "ov_log.h"
#include "ov_reqmetrics_process.h"

namespace {

// One trace level with the two spellings the configuration may use for it.
struct TraceLevelName {
    const char* name;
    const char* digit;
    int32_t level;
};

const TraceLevelName TRACE_LEVELS[] = {
    {"NONE", "0", RM_TRACE_NONE},
    {"HOPS", "1", RM_TRACE_HOPS},
    {"PERF_DEBUG", "2", RM_TRACE_PERF_DEBUG},
    {"DEBUG", "3", RM_TRACE_DEBUG},
};

// The text must not be null; the setters check that first. Anything but "true" in any case, such
// as "1" or "yes", counts as false.
bool isTrue(const char* text) { return strcasecmp(text, "true") == 0; }

// Makes no level test itself, so it must be called only after reqMetricsPrintConfig has found
// trace logging on.
void printFilters(const char* label, const OVReqMetricsFilterConfig* set) {
    if (!set) return;
    logTrace(ovLog, "%s: type=%s, enable=%d", label, logText(reqMetricsFilterConfigGetType(set)), set->enable);
    for (const OVReqMetricsFilterValue* value = set->values; value; value = value->next)
        logTrace(ovLog, "value=%s, enable=%d", value->value.c_str(), value->enable);
}

}  // namespace

OVReqMetrics* reqMetricsCreate() {
    OVReqMetrics* rm = new (std::nothrow) OVReqMetrics;
    if (!rm) {
        OV_LOG_WARN("ov_reqmetrics: reqMetricsCreate: failed to create OVReqMetrics");
        return nullptr;
    }
    // The first record fixes the process's start time, and each record renews the stored pid.
    // getMyProcessTime compares that pid with its own to choose the time it reports.
    reqMetricsNoteRecordCreated();
    reqMetricsInit(rm);
    return rm;
}

// Meant for a record that owns no filter sets yet: the reset overwrites both set pointers without
// destroying what they point to. Finding no address is not a failure; ip stays empty and the
// result is still 1.
int reqMetricsInit(OVReqMetrics* rm) {
    if (!rm) return 0;
    *rm = OVReqMetrics{};
    // Zeroed and filled to one byte less than its size, so a cut name still ends in a terminator.
    char hostName[128] = {};
    if (gethostname(hostName, sizeof hostName - 1) == 0) {
        if (char* ip = getIP(hostName)) {
            rm->ip = ip;
            // getIP returns a strdup copy, and rm->ip now holds its own.
            std::free(ip);
        }
    }
    return 1;
}

int reqMetricsDestroy(OVReqMetrics* rm) {
    if (!rm) return 1;
    // The sets are raw pointers that deleting the record would not free, so they go first.
    reqMetricsFilterConfigDestroy(rm->uriFilters);
    reqMetricsFilterConfigDestroy(rm->ipFilters);
    delete rm;
    return 1;
}

// Any other text leaves the level as it was.
int reqMetricsSetTraceLevel(OVReqMetrics* rm, const char* level) {
    if (!rm || !level) return 0;
    // Names match in any case, digits exactly: "debug" and "3" both give RM_TRACE_DEBUG, while
    // "03" matches nothing and the call still returns 1.
    for (const TraceLevelName& named : TRACE_LEVELS)
        if (strcasecmp(level, named.name) == 0 || strcmp(level, named.digit) == 0) rm->traceLevel = named.level;
    return 1;
}

int reqMetricsSetRmEnabled(OVReqMetrics* rm, const char* enabled) {
    if (!rm || !enabled) return 0;
    rm->rmEnabled = isTrue(enabled);
    return 1;
}

int reqMetricsSetArmEnabled(OVReqMetrics* rm, const char* enabled) {
    if (!rm || !enabled) return 0;
    // The library is loaded only when the text is "true". A failed load leaves ARM off, yet the
    // setter returns 1.
    rm->armEnabled = isTrue(enabled) && loadArmLibrary() == 1;
    return 1;
}

int reqMetricsSetLogEnabled(OVReqMetrics* rm, const char* enabled) {
    if (!rm || !enabled) return 0;
    rm->logEnabled = isTrue(enabled);
    return 1;
}

int32_t reqMetricsGetTraceLevel(const OVReqMetrics* rm) { return rm ? rm->traceLevel : 0; }

int32_t reqMetricsIsRmEnabled(const OVReqMetrics* rm) { return rm && rm->rmEnabled ? 1 : 0; }

int32_t reqMetricsIsArmEnabled(const OVReqMetrics* rm) { return rm && rm->armEnabled ? 1 : 0; }

const char* reqMetricsGetIP(const OVReqMetrics* rm) { return rm && rm->ip ? rm->ip->c_str() : nullptr; }

int32_t reqMetricsIsTraceEnabled(const OVReqMetrics* rm) { return rm && rm->traceLevel >= RM_TRACE_HOPS ? 1 : 0; }

int32_t reqMetricsIsLogEnabled(const OVReqMetrics* rm) {
    // A new record has logEnabled true but level RM_TRACE_NONE, so this yields 0 until a trace
    // level is set.
    return rm && rm->logEnabled && rm->traceLevel >= RM_TRACE_HOPS ? 1 : 0;
}

void reqMetricsPrintConfig(const OVReqMetrics* rm) {
    Log* log = ovLog;
    if (!rm || !logEnabled(log, LOG_TRACE)) return;
    // The pid shown is the one noted when a record was last created, which in a forked child is
    // not the child's own.
    logTrace(log, "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, ip=%s, pid=%1d",
             rm->rmEnabled ? 1 : 0, rm->armEnabled ? 1 : 0, rm->logEnabled ? 1 : 0, rm->traceLevel,
             logText(reqMetricsGetIP(rm)), reqMetricsFirstPid());
    printFilters("uriFilters", rm->uriFilters);
    printFilters("ipFilters", rm->ipFilters);
}
