#include "esiEngine.h"

#include <cstring>

#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUrl.h"
#include "esiUtil.h"

namespace {

constexpr int BROWSER_GONE = 7;

// Nothing has reached the browser yet (a page is assembled before its first
// byte is written), so the web server's own error page can still answer.
int pageFailed(esiRequest* request, int status) {
    const char* include = esiRequestGetFailedInclude(request);
    if (include)
        ESI_ERR("ESI: esiHandleRequest: failed to assemble '%s': include '%s' failed",
                esiStrVal(esiRequestGetFailedPage(request)), include);
    else
        ESI_ERR("ESI: esiHandleRequest: failed to assemble '%s'", esiStrVal(esiUrlGetFull(esiRequestGetUrl(request))));
    // A failed exchange for the page itself keeps the core's own status, as
    // without ESI; any other failure is the page's.
    return status != 0 && !include ? status : ESI_PAGE_FAILED;
}

// A browser that went away while it was answered is no failure of ours,
// as with the core's own relay.
int written(int status) {
    if (status == 0 || status == BROWSER_GONE) {
        ESI_DEBUG("ESI: esiHandleRequest: success");
        return 0;
    }
    ESI_ERR("ESI: esiHandleRequest: failed to write response");
    return status;
}

// The answer written, the request destroyed; the handler's result.
int finish(esiRequest* request, esiResponse* response, int status) {
    if (!response) {
        ESI_DEBUG("ESI: esiHandleRequest: failed to get response");
        const int rc = status == BROWSER_GONE ? status : pageFailed(request, status);
        esiRequestDestroy(request);
        return rc;
    }
    status = esiResponseWrite(request);
    esiRequestDestroy(request);
    return written(status);
}

bool isPlainPath(const char* path) { return path && !std::strchr(path, '?') && std::strncmp(path, "http://", 7) != 0; }

int handleUncachedPage(EsiCoreRequest* core) {
    const EsiCallBacks& cb = *esiGetCallbacks();
    const bool eTags = cb.getRequestHeader(core, "If-Match") || cb.getRequestHeader(core, "If-None-Match");
    const int rc = esiResponseExchangePage(core, eTags);
    if (rc != 0) return rc == -1 ? ESI_PAGE_FAILED : rc;
    if (!cb.getResponseHeader(core, "Surrogate-Control")) {
        ESI_DEBUG("ESI: esiResponseCreate: bypassing ESI");
        return written(esiResponseRelay(core));
    }
    esiRequest* request = esiRequestCreate(core);
    if (!request) {
        ESI_ERR("ESI: esiHandleRequest: failed to create request");
        return -1;
    }
    int status = 0;
    esiResponse* response = esiResponseGetExchanged(request, &status);
    return finish(request, response, status);
}

}  // namespace

int esiInit(const char* deviceName, int maxIncludeDepth, int32_t maxCacheBytes, bool invalidationMonitor,
            int logThreshold, bool passCookies, const EsiCallBacks* callbacks, bool cacheidFull, bool oldByPass) {
    int rc = esiUtilInit(deviceName, maxIncludeDepth, logThreshold, callbacks);
    if (rc != 0) return rc;
    ESI_DEBUG("ESI: esiInit: initializing ...");
    if ((rc = esiRulesInit()) != 0) return rc;
    if ((rc = esiResponseInit(maxCacheBytes, passCookies, oldByPass)) != 0) return rc;
    if ((rc = esiMonitorInit(invalidationMonitor)) != 0) return rc;
    ESI_TRACE("ESI:  esiInit->esiCacheidFull");
    esiCacheidUrlFullInit(cacheidFull);
    ESI_DEBUG("ESI: esiInit: successful initialization");
    return 0;
}

int esiHandleRequest(EsiCoreRequest* coreRequest) {
    ESI_DEBUG("ESI: esiHandleRequest");
    const char* path = esiGetCallbacks()->getRequestUrl(coreRequest);
    // Without cache rules for the page's path no cache hit is possible, so
    // the page is fetched at once; an answer without Surrogate-Control then
    // streams through the core's relay as if ESI were off.
    if (isPlainPath(path) && !esiRulesKnownForPath(path)) return handleUncachedPage(coreRequest);
    esiRequest* request = esiRequestCreate(coreRequest);
    if (!request) {
        ESI_ERR("ESI: esiHandleRequest: failed to create request");
        return -1;
    }
    int status = 0;
    esiResponse* response = esiResponseGet(request, 0, false, &status);
    return finish(request, response, status);
}

void esiClean() {
    ESI_DEBUG("ESI: esiClean: stopping invalidators and cleaning cache");
    esiMonitorClean();
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}
