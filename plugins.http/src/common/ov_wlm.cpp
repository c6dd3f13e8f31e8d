#include "ov_wlm.h"

#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "lib_htclient.h"
#include "lib_htheader.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "ov_log.h"
#include "ov_request.h"
#include "ov_request_info.h"
#include "ov_result.h"
#include "ov_transport_cache.h"
#include "ov_wlm_library.h"

namespace {

struct WlmEntryPoints {
    OplInitFunc init = nullptr;
    OplGetServerListFunc getServerList = nullptr;
    OplHelloWorldFunc helloWorld = nullptr;
};

// The entry points of the library loaded last, published whole so that a
// request never sees the functions of two libraries.  A reload replaces
// them while requests of the previous configuration may still call them.
std::atomic<const WlmEntryPoints*> currentEntryPoints{nullptr};

// One record per library handle, kept for the life of the process (the
// libraries stay loaded): repeated reloads of one library reuse its record.
std::mutex knownLibrariesMutex;
std::map<void*, WlmEntryPoints> knownLibraries;

const WlmEntryPoints* rememberLibrary(void* handle, const WlmEntryPoints& points) {
    std::lock_guard<std::mutex> guard(knownLibrariesMutex);
    try {
        WlmEntryPoints& kept = knownLibraries[handle];
        kept = points;
        return &kept;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

template <class F>
F resolve(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
}

int32_t schemeOf(const RequestInfo* info) {
    const char* scheme = info->extRequestInfo.scheme;
    return scheme && strcasecmp(scheme, "https") == 0 ? OPL_PROTOCOL_HTTPS : OPL_SCHEME_HTTP;
}

// The outgoing request's headers as the library sees them: a pool array
// that shares the texts of the message.
bool describeHeaders(MPool* pool, const HTRequest* message, OplWlmInfo* record) {
    const int32_t count = htrequestGetNumHeaders(message);
    HTHeader** table = htrequestGetHeaders(message);
    if (count <= 0 || !table) return true;
    auto* headers = static_cast<OplHeader*>(mpoolCalloc(pool, count, sizeof(OplHeader)));
    if (!headers) return false;
    for (int32_t i = 0; i < count; ++i) {
        headers[i].name = table[i] ? htheaderGetName(table[i]) : nullptr;
        headers[i].value = table[i] ? htheaderGetValue(table[i]) : nullptr;
    }
    record->headers = headers;
    record->headerCount = count;
    return true;
}

// The request's record, zero-filled from its pool and described; null when
// the pool is exhausted.
OplWlmInfo* populateRecord(OVRequest* request) {
    RequestInfo* info = request->requestInfo;
    if (!info || !info->pool) return nullptr;
    auto* record = static_cast<OplWlmInfo*>(mpoolCalloc(info->pool, 1, sizeof(OplWlmInfo)));
    if (!record) return nullptr;
    record->uri = info->uri;
    record->host = info->hostname;
    record->port = info->port;
    record->clientAddress = info->extRequestInfo.remoteAddr;
    record->scheme = schemeOf(info);
    const HTRequest* message = request->client ? htclientGetRequest(request->client) : nullptr;
    if (!describeHeaders(info->pool, message, record)) return nullptr;
    record->destinationCount = 0;
    record->result = OPL_RESULT_OK;
    record->log = wlmLog;
    request->wlmInfo = record;
    return record;
}

int wlmGetServerList(OplWlmInfo* record) {
    OV_LOG_DEBUG("ov_wlm: wlmGetServerList: Getting the server list");
    const WlmEntryPoints* points = currentEntryPoints.load(std::memory_order_acquire);
    // A reload whose library failed to load leaves requests of the previous
    // configuration without a library to ask.
    if (points) points->getServerList(record);
    if (points && record->result == OPL_RESULT_OK) {
        OV_LOG_DEBUG("ov_wlm: wlmGetServerList: Got the server list");
        return OV_OK;
    }
    if (points && record->result == OPL_RESULT_DECLINE) {
        OV_LOG_DEBUG("ov_wlm: wlmGetServerList: Declining the request");
        return OV_DECLINED;
    }
    OV_LOG_ERROR("ov_wlm: wlmGetServerList: Error obtaining servers from WLM library");
    return OV_OS_ERROR;
}

}  // namespace

int loadWLMLibrary(const char* path) {
    OV_LOG_DEBUG("ov_wlm: loadWLMLibrary: In load wlm library");
    // Cleared only when this load fails: until the new library is in place,
    // requests of the configuration in use keep asking the previous one.
    void* handle = path ? dlopen(path, RTLD_LAZY | RTLD_GLOBAL) : nullptr;
    if (!handle) {
        const char* error = path ? dlerror() : nullptr;
        OV_LOG_ERROR("ov_wlm: loadWLMLibrary: Failed to load wlm library %s", error ? error : logText(path));
        currentEntryPoints.store(nullptr, std::memory_order_release);
        return 0;
    }
    WlmEntryPoints points;
    points.init = resolve<OplInitFunc>(handle, "oplInit");
    points.getServerList = resolve<OplGetServerListFunc>(handle, "oplGetServerList");
    points.helloWorld = resolve<OplHelloWorldFunc>(handle, "oplHelloWorld");
    const WlmEntryPoints* kept =
        points.init && points.getServerList && points.helloWorld ? rememberLibrary(handle, points) : nullptr;
    if (!kept) {
        OV_LOG_ERROR("ov_wlm: loadWLMLibrary: Failed to resolve the wlm library functions");
        dlclose(handle);
        currentEntryPoints.store(nullptr, std::memory_order_release);
        return 0;
    }
    currentEntryPoints.store(kept, std::memory_order_release);
    if (logEnabled(ovLog, LOG_DEBUG))
        logDebug(ovLog, "ov_wlm: loadWLMLibrary: HelloWorld returns %d", kept->helloWorld());
    return 1;
}

int wlmInit(const char* libraryPath, const char* configurationFile) {
    OV_LOG_DEBUG("ov_wlm: wlmInit: In wlmInit");
    if (!loadWLMLibrary(libraryPath)) {
        OV_LOG_ERROR("ov_wlm: wlmInit: Failed to load the wlm library");
        return OV_OS_ERROR;
    }
    transportCacheInitialize();
    OplWlmInfo record{};
    record.configFile = configurationFile;
    record.log = wlmLog;
    currentEntryPoints.load(std::memory_order_acquire)->init(&record);
    if (record.result != OPL_RESULT_OK) {
        OV_LOG_ERROR("ov_wlm: wlmInit: Failed to initialize the wlm library rc = %d", record.result);
        return OV_NO_SERVER;
    }
    return OV_OK;
}

int wlmExecute(OVRequest* request) {
    OplWlmInfo* record = request ? populateRecord(request) : nullptr;
    int rc = OV_OS_ERROR;
    if (!record)
        OV_LOG_ERROR("ov_wlm: wlmExecute: Failed to populate WLM Http Info");
    else
        rc = wlmGetServerList(record);
    if (rc != OV_OK) OV_LOG_ERROR("ov_common: wlmExecute: Failed to get the server list");
    return rc;
}

void wlmLog(int level, const char* format, ...) {
    Log* log = ovLog.load(std::memory_order_acquire);
    if (!log || !format) return;
    // The library's verbose lines join the plug-in's trace only; its other
    // lines are always written, as trace lines.
    if (level == OPL_LOG_VERBOSE && log->level < LOG_TRACE) return;
    va_list args;
    va_start(args, format);
    logLog(log, LOG_TRACE, format, args);
    va_end(args);
}
