// Fetching one response from the back end through the core: the request
// prepared for the page or for an include, the exchange, the Surrogate-
// Control decision (relay untouched, or read, parse and maybe cache), the
// headers (what is saved for a cache hit, where Set-Cookie goes) and the
// body.
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "esiControl.h"
#include "esiMonitor.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponseInternal.h"
#include "esiRule.h"
#include "esiUtil.h"

namespace {

enum SetCookieAction { SCA_NORMAL = 0, SCA_INCLUDE = 1, SCA_DONT_CACHE = 2 };

const EsiCallBacks& callbacks() { return *esiGetCallbacks(); }

int addCapability(EsiCoreRequest* core) {
    ESI_DEBUG("ESI: esiResponseCreate: adding Surrogate-Capability header");
    if (callbacks().setRequestHeader(core, "Surrogate-Capability", esiGetMyCapabilities()) != 0) {
        ESI_ERR("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
        return -1;
    }
    return 0;
}

// The capability header tells the back end that this surrogate assembles
// ESI pages; a conditional request with entity tags is left to the back end.
int offerCapability(esiRequest* request, EsiCoreRequest* core, const char* suppressedMessage) {
    if (esiRequestETagsPresent(request)) {
        ESI_TRACE("%s", suppressedMessage);
        return 0;
    }
    return addCapability(core);
}

// The first include of a page switches to a duplicate of the browser's core
// request, so that the browser's own response stays as the page's head.
EsiCoreRequest* includeRequest(esiRequest* request) {
    if (EsiCoreRequest* nested = esiRequestGetNestCbArg(request)) return nested;
    EsiCoreRequest* browser = esiRequestGetCbArg(request);
    EsiCoreRequest* nested = callbacks().myRequestDup(browser);
    if (!nested) return nullptr;
    esiRequestSetOrigCbArg(request, browser);
    esiRequestSetNestCbArg(request, nested);
    esiRequestSetCbArg(request, nested);
    ESI_DEBUG("ESI: esiResponseCreate: saved the nested request");
    // Includes are fetched without a body, whatever the page was.
    ESI_DEBUG("ESI: esiResponseCreate: removing Content-Length for POSTed include");
    callbacks().setRequestHeader(nested, "Content-Length", nullptr);
    ESI_DEBUG("ESI: esiResponseCreate: removing Transfer-Encoding for POSTed include");
    callbacks().setRequestHeader(nested, "Transfer-Encoding", nullptr);
    if (callbacks().setRequestContentLength(nested, 0) != 0) {
        ESI_ERR("ESI: esiResponseCreate: unable to remove Transfer-Encoding");
        return nullptr;
    }
    if (offerCapability(request, nested, "ESI: esiResponseCreate: nested eTags found, going to bypassing caching") != 0)
        return nullptr;
    return nested;
}

int pointAtCurrentUrl(esiRequest* request, EsiCoreRequest* core) {
    if (callbacks().setRequestUrl(core, esiRequestGetUrlPath(request)) != 0) {
        ESI_ERR("ESI: esiResponseCreate: unable to set URL");
        return -1;
    }
    // An include without a query string of its own must not carry the one
    // of the include fetched before it on the same core request.
    const char* query = esiRequestGetQueryString(request);
    if (callbacks().setRequestQuery(core, query ? query : "") != 0) {
        ESI_ERR("ESI: esiResponseCreate: unable to set query string");
        return -1;
    }
    return 0;
}

// The core request for this retrieval, ready to be sent; null on failure.
EsiCoreRequest* prepareRequest(esiRequest* request, int depth) {
    if (depth == 0) {
        EsiCoreRequest* browser = esiRequestGetCbArg(request);
        if (offerCapability(request, browser,
                            "ESI: esiResponseCreate: Top level eTags found, going to bypassing caching") != 0)
            return nullptr;
        esiRequestSetShouldCopyHeaders(request, false);
        return browser;
    }
    EsiCoreRequest* nested = includeRequest(request);
    if (!nested || pointAtCurrentUrl(request, nested) != 0) return nullptr;
    return nested;
}

// reuse: the core request made an exchange before, so its connection (when
// still open) carries this one too; the core falls back to a new one.
int exchange(EsiCoreRequest* core, bool reuse, int* status) {
    if (esiMonitorStartIfNotStarted(core) != 0)
        ESI_ERR("ESI: esiResponseCreate: unable to start the invalidation monitor.");
    ESI_DEBUG("ESI: esiResponseCreate: sending request and awaiting response");
    const int rc = callbacks().orvaneWriteRequestReadResponse(core, -1, reuse ? 1 : 0);
    *status = rc;
    if (rc != 0 && rc != 7) ESI_ERR("ESI: getResponse: failed to get response: rc = %d", rc);
    return rc;
}

bool excludesSetCookie(EsiCoreRequest* core) {
    const char* cacheControl = callbacks().getResponseHeader(core, "Cache-control");
    if (!cacheControl) {
        ESI_DEBUG("ESI: esiResponseCreate: no Cache-control header found");
        return false;
    }
    const char* noCache = strcasestr(cacheControl, "no-cache=");
    const char* word = noCache ? strcasestr(noCache, "Set-cookie") : nullptr;
    if (!word) return false;
    const char after = word[std::strlen("Set-cookie")];
    if (after != ',' && after != '"' && after != ' ') return false;
    ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie header will not be cached");
    return true;
}

int putCookieInRequest(EsiCoreRequest* core, const char* setCookie) {
    const char* end = std::strchr(setCookie, ';');
    try {
        const std::string cookie = end ? std::string(setCookie, static_cast<size_t>(end - setCookie)) : setCookie;
        ESI_DEBUG("ESI: esiResponsePutCookieInRequest: Cookie: '%s'", cookie.c_str());
        return callbacks().setRequestCookie(core, cookie.c_str()) == 0 ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int processHeaders(esiResponse* response, EsiCoreRequest* core, bool saveHeaders, SetCookieAction action) {
    std::unique_ptr<esiHdrInfo> info;
    if (saveHeaders) {
        info.reset(esiHdrInfoCreate(callbacks().getResponseStatus(core), callbacks().getResponseMessage(core)));
        if (!info) return -1;
    }
    const char* value = nullptr;
    for (int index = 0; const char* name = callbacks().getResponseHeaderAtIndex(core, index, &value); ++index) {
        if (strcasecmp(name, "Surrogate-Control") == 0) continue;
        if (strcasecmp(name, "Set-Cookie") == 0) {
            if (action == SCA_INCLUDE && !esiResponseGetPassCookies()) {
                ESI_DEBUG("ESI: esiResponseProcessHeaders: ignoring 'Set-Cookie: %s' in include response", value);
                continue;
            }
            if (action == SCA_INCLUDE)
                ESI_DEBUG("ESI: esiResponseProcessHeaders: placing 'Set-Cookie: %s' in include response", value);
            if (action == SCA_DONT_CACHE) {
                esiControlSetShouldCache(esiResponseGetControl(response), false);
                saveHeaders = false;
            }
            if (putCookieInRequest(core, value) != 0) return -1;
        }
        if (saveHeaders && esiHdrInfoAddHeader(info.get(), name, value) != 0) return -1;
    }
    // A response that stopped saving part-way is not cached: its saved head
    // would be incomplete.
    if (info && saveHeaders) esiResponseSetHdrInfo(response, info.release());
    return 0;
}

int readBody(esiResponse* response, EsiCoreRequest* core) {
    ESI_DEBUG("ESI: responseReadBody");
    std::string body;
    int pieces = 0;
    int length = 0;
    try {
        while (const char* piece = callbacks().readResponseBody(core, &length)) {
            if (length <= 0) break;
            body.append(piece, static_cast<size_t>(length));
            ++pieces;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (length < 0) {
        ESI_DEBUG("ESI: responseReadBody not caching, read failed %d", length);
        return -1;
    }
    if (pieces > 1 && static_cast<int64_t>(body.size()) > esiResponseCacheFreeRoom()) {
        ESI_DEBUG("ESI: esiResponseReadBody: response is too big to get cached |%d|", static_cast<int>(body.size()));
        esiControlSetShouldCache(esiResponseGetControl(response), false);
    }
    if (body.size() > INT32_MAX || esiResponseSetBody(response, body.data(), static_cast<int32_t>(body.size())) != 0)
        return -1;
    ESI_DEBUG("ESI: esiResponseReadBody: success");
    return 0;
}

int storeResponseToCache(esiRequest* request, esiResponse* response) {
    ESI_DEBUG("ESI: storeResponseToCache");
    char* id = esiRequestTakeCacheId(request);
    if (!id) id = esiRulesAddAndGetCacheId(request, esiControlGetRules(esiResponseGetControl(response)));
    if (!id) {
        ESI_ERR("ESI: storeResponseToCache: unable to determine cache id");
        return -1;
    }
    const int rc = esiResponseSetCacheId(response, id);
    esiFree(id);
    if (rc != 0 || esiResponseCacheStore(response) != 0) return -1;
    ESI_DEBUG("ESI: storeResponseToCache: done");
    return 0;
}

// The response record for what the back end answered; null on failure.
esiResponse* makeResponse(EsiCoreRequest* core) {
    int64_t lastModified = esiParseDate(callbacks().getResponseHeader(core, "Last-Modified"));
    const char* surrogateControl = callbacks().getResponseHeader(core, "Surrogate-Control");
    esiControl* control = nullptr;
    if (!surrogateControl) {
        ESI_DEBUG("ESI: esiResponseCreate: no Surrogate-Control header found");
        // Without a control the date decides nothing (no caching, no 304),
        // and such a response must reach the browser as the back end sent it.
        if (lastModified == -1) lastModified = 0;
    } else {
        control = esiControlCreate(core, surrogateControl);
        if (!control) return nullptr;
    }
    esiResponse* response = esiResponseMake(control, lastModified);
    if (response && lastModified == -1) {
        ESI_ERR("ESI: esiResponseCreate: invalid Last-Modified header value: 0x%x",
                static_cast<unsigned>(lastModified));
        callbacks().setResponseStatus(core, 500);
        esiResponseDecr(response);
        return nullptr;
    }
    return response;
}

void guardSize(esiRequest* request, esiResponse* response, EsiCoreRequest* core, int depth) {
    const int64_t contentLength = callbacks().getResponseContentLength(core);
    if (contentLength < 0 || contentLength <= esiResponseCacheFreeRoom()) return;
    ESI_WARN("ESI: esiResponseCreate: response is too big to get cached |%d|", static_cast<int>(contentLength));
    if (depth == 0 && !esiControlShouldParse(esiResponseGetControl(response))) {
        ESI_DEBUG("ESI: esiResponseCreate: big first response - ESI is bypassed.");
        esiRequestSetByPassESI(request, true);
    } else {
        ESI_DEBUG("ESI: esiResponseCreate: processing nested include - ESI can not be bypassed.");
        esiControlSetShouldCache(esiResponseGetControl(response), false);
    }
}

SetCookieAction chooseSetCookieAction(esiResponse* response, EsiCoreRequest* core, int depth) {
    if (depth != 0 || excludesSetCookie(core)) return SCA_INCLUDE;
    return esiControlGetShouldCache(esiResponseGetControl(response)) ? SCA_DONT_CACHE : SCA_NORMAL;
}

// Reading, parsing and storing of a response that is not relayed untouched.
int fillResponse(esiRequest* request, esiResponse* response, EsiCoreRequest* core, int depth) {
    const SetCookieAction action = chooseSetCookieAction(response, core, depth);
    if (depth == 0 && action != SCA_INCLUDE && esiResponseGetControl(response) &&
        callbacks().setResponseHeader(core, "Surrogate-Control", nullptr) != 0)
        return -1;
    ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie Action is %d", static_cast<int>(action));
    const bool cacheable = esiControlGetShouldCache(esiResponseGetControl(response));
    if (processHeaders(response, core, cacheable, action) != 0) return -1;
    if (readBody(response, core) != 0) return -1;
    if (esiResponseGetBody(response) && esiResponseProcessBody(response) != 0) return -1;
    if (esiControlGetShouldCache(esiResponseGetControl(response))) storeResponseToCache(request, response);
    return 0;
}

}  // namespace

int esiResponseExchangePage(EsiCoreRequest* browser, bool eTagsPresent) {
    if (eTagsPresent)
        ESI_TRACE("ESI: esiResponseCreate: Top level eTags found, going to bypassing caching");
    else if (addCapability(browser) != 0)
        return -1;
    int status = 0;
    exchange(browser, false, &status);
    return status;
}

esiResponse* esiResponseFromBackend(esiRequest* request, EsiCoreRequest* core, int depth, bool checkStatus) {
    const int backendStatus = callbacks().getResponseStatus(core);
    if (checkStatus && backendStatus != 200 && backendStatus != 304) {
        ESI_DEBUG("ESI: esiResponseCreate: bad status: %d", backendStatus);
        return nullptr;
    }
    esiResponse* response = makeResponse(core);
    if (!response) return nullptr;
    if (esiRequestAddResponse(request, response) != 0) {
        esiResponseDecr(response);
        return nullptr;
    }
    // From here the request's list holds the response's only reference.
    guardSize(request, response, core, depth);
    if (esiRequestByPassESI(request)) {
        ESI_DEBUG("ESI: esiResponseCreate: bypassing ESI");
        callbacks().setResponseHeader(core, "Surrogate-Control", nullptr);
        return response;
    }
    if (fillResponse(request, response, core, depth) != 0) return nullptr;
    return response;
}

esiResponse* esiResponseCreate(esiRequest* request, int depth, bool checkStatus, int* status) {
    ESI_DEBUG("ESI: esiResponseCreate: creating new response");
    const bool reuse = depth > 0 && esiRequestGetNestCbArg(request) != nullptr;
    EsiCoreRequest* core = prepareRequest(request, depth);
    if (!core || exchange(core, reuse, status) != 0) return nullptr;
    return esiResponseFromBackend(request, core, depth, checkStatus);
}
