// Request metrics: the settings of the RequestMetrics element, the filters
// that choose the measured requests, the correlator that identifies each
// measured request, and the trace record written to the plug-in log when it
// ends.  One record per configuration; correlators and detail records live
// in the request's pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct MPool;
struct RequestInfo;

enum ReqMetricsTraceLevel : int32_t {
    RM_TRACE_NONE = 0,
    RM_TRACE_HOPS = 1,
    RM_TRACE_PERF_DEBUG = 2,
    RM_TRACE_DEBUG = 3,
};

struct OVReqMetricsFilterValue {
    std::string value;
    int32_t enable = 0;
    OVReqMetricsFilterValue* next = nullptr;
};

// A filter set: by URI or by client address (type "URI" or "SOURCE_IP").
struct OVReqMetricsFilterConfig {
    int32_t enable = 0;
    std::optional<std::string> type;
    OVReqMetricsFilterValue* values = nullptr;  // owned chain, newest first
};

struct OVReqMetrics {
    int32_t version = 1;
    std::optional<std::string> ip;  // this machine's numeric address
    int32_t traceLevel = RM_TRACE_NONE;
    bool rmEnabled = false;
    bool armEnabled = false;  // only once the ARM library loaded
    bool logEnabled = true;
    OVReqMetricsFilterConfig* uriFilters = nullptr;  // owned
    OVReqMetricsFilterConfig* ipFilters = nullptr;   // owned
};

struct OVReqMetricsCorrelator {
    int32_t version;  // 1, or one of the special versions below
    const char* ip;
    int32_t pid;
    int64_t time;  // ms since the epoch: when this process began measuring
    uint64_t requestId;
    int64_t eventNumber;
};

// Versions of the process-wide correlators that mark requests which get no
// correlator text of their own.
constexpr int32_t RM_NOT_IN_FILTER_VERSION = -1;
constexpr int32_t RM_LOG_DISABLED_VERSION = -2;
constexpr int32_t RM_LOG_DISABLED_NOT_IN_FILTER_VERSION = -3;

struct OVReqMetricsDetail {
    int64_t startTime;  // ms since the epoch
    int64_t bytesIn;
    int64_t bytesOut;
    int32_t rc;
};

// The correlator text of a request outside the filters.
inline constexpr const char* RM_FILTER_OUT = "filterOut";

// The record and its settings.
OVReqMetrics* reqMetricsCreate();
int reqMetricsInit(OVReqMetrics* rm);
int reqMetricsDestroy(OVReqMetrics* rm);
int reqMetricsSetTraceLevel(OVReqMetrics* rm, const char* level);
int reqMetricsSetRmEnabled(OVReqMetrics* rm, const char* enabled);
// "true" loads the ARM library; ARM is enabled only when it loaded.
int reqMetricsSetArmEnabled(OVReqMetrics* rm, const char* enabled);
int reqMetricsSetLogEnabled(OVReqMetrics* rm, const char* enabled);
int32_t reqMetricsGetTraceLevel(const OVReqMetrics* rm);
int32_t reqMetricsIsRmEnabled(const OVReqMetrics* rm);
int32_t reqMetricsIsArmEnabled(const OVReqMetrics* rm);
const char* reqMetricsGetIP(const OVReqMetrics* rm);
int32_t reqMetricsIsTraceEnabled(const OVReqMetrics* rm);
int32_t reqMetricsIsLogEnabled(const OVReqMetrics* rm);
void reqMetricsPrintConfig(const OVReqMetrics* rm);

// Filter sets.
OVReqMetricsFilterConfig* reqMetricsFilterConfigCreate();
int reqMetricsFilterConfigDestroy(OVReqMetricsFilterConfig* set);
OVReqMetricsFilterValue* reqMetricsFilterValueCreate(std::string text, int32_t enable);
int reqMetricsFilterValueDestroy(OVReqMetricsFilterValue* chain);
int reqMetricsSetFiltersType(OVReqMetricsFilterConfig* set, const char* type);
int reqMetricsSetFiltersEnable(OVReqMetricsFilterConfig* set, const char* enable);
int reqMetricsAddFilterValue(OVReqMetricsFilterConfig* set, const char* value, int32_t enable);
// Takes set: of type URI or SOURCE_IP (any case) it becomes the record's set
// of that type, destroying one given before; of any other type, or none, it
// is destroyed unused.  1, or 0 (set destroyed) for a null record or set.
int reqMetricsAddFilterConfig(OVReqMetrics* rm, OVReqMetricsFilterConfig* set);
const char* reqMetricsFilterConfigGetType(const OVReqMetricsFilterConfig* set);
int32_t reqMetricsFilterConfigIsEnable(const OVReqMetricsFilterConfig* set);
OVReqMetricsFilterConfig* reqMetricsGetFilters(const OVReqMetrics* rm, const char* type);
int32_t reqMetricsIsInFilters(const OVReqMetrics* rm, const RequestInfo* info);
int32_t isStrMatched(const char* value, const char* subject);

// Per request.
OVReqMetricsCorrelator* reqMetricsReqStart(const OVReqMetrics* rm, RequestInfo* info);
const char* reqMetricsCorrelatorGetString(MPool* pool, const OVReqMetricsCorrelator* correlator);
int reqMetricsReqStop(const OVReqMetrics* rm, RequestInfo* info);
void writeRmTraceLog(const OVReqMetrics* rm, const char* parent, const char* current, const RequestInfo* info,
                     const char* detail);
OVReqMetricsDetail* reqMetricsDetailCreate(MPool* pool);
void reqMetricsDetailSetTime(OVReqMetricsDetail* detail, int64_t ms);
void reqMetricsDetailAddBytesIn(OVReqMetricsDetail* detail, int64_t n);
void reqMetricsDetailAddBytesOut(OVReqMetricsDetail* detail, int64_t n);
void reqMetricsDetailSetRc(OVReqMetricsDetail* detail, int32_t rc);
OVReqMetricsCorrelator* reqMetricsCorrelatorCreate(MPool* pool, int32_t version, const char* ip, int32_t pid,
                                                   uint64_t requestId, int64_t time);
int64_t reqMetricsCorrelatorGetTime(const OVReqMetricsCorrelator* correlator);
uint64_t reqMetricsCorrelatorGetReqCtr(const OVReqMetricsCorrelator* correlator);
int64_t reqMetricsCorrelatorGetEventCtr(const OVReqMetricsCorrelator* correlator);
const char* reqMetricsCorrelatorGetIP(const OVReqMetricsCorrelator* correlator);
uint64_t reqMetricsGetRequestCounter();

// The process.  The cached id and time are forgotten in a child after
// fork, so that every web-server child reports its own.
int32_t getCurrentPID();
int32_t getMyProcessID();
int64_t getMyProcessTime();
int64_t getTimeMillis();
// A heap copy (free()) of the first numeric address of hostName, or null.
char* getIP(const char* hostName);
