// Retrieval of a page and its fragments: the fragment cache first, the back
// end otherwise, then every include of the response in document order, to
// the configured nesting depth, with alt and onerror="continue".
#include <cstdint>

#include "esiCache.h"
#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponseInternal.h"
#include "esiRule.h"
#include "esiUtil.h"

namespace {

bool goodStatus(int status) { return status == 200 || status == 304; }

// A miss (null) unless the cached response may answer this request's
// conditional state; the caller's reference is then given back.
bool conditionalCheckPasses(esiRequest* request, esiResponse* response) {
    const int64_t ifModSince = esiRequestGetIfModSince(request);
    const int savedStatus = esiHdrInfoGetStatus(esiResponseGetHdrInfo(response));
    if (ifModSince == 0) {
        if (savedStatus == 304) {
            ESI_DEBUG("ESI: getResponseFromCache: cache miss: no If-Modified-Since request header and response is 304");
            return false;
        }
        return true;
    }
    if (ifModSince == -1) {
        ESI_ERR("ESI: getResponseFromCache: invalid If-Modified-Since header value: 0x%x",
                static_cast<unsigned>(ifModSince));
        return false;
    }
    if (esiResponseGetLastModified(response) == 0) esiResponseSetLastModified(response, ifModSince);
    const int64_t lastModified = esiResponseGetLastModified(response);
    if (lastModified > ifModSince) {
        ESI_DEBUG(
            "ESI: getResponseFromCache: cache miss: Last-Modified(0x%x) > If-Modified-Since(0x%x)  for '%s': "
            "0x%x > 0x%x",
            static_cast<unsigned>(lastModified), static_cast<unsigned>(ifModSince),
            esiStrVal(esiRequestGetFullUrl(request)), static_cast<unsigned>(lastModified),
            static_cast<unsigned>(ifModSince));
        return false;
    }
    return true;
}

esiResponse* getResponseFromCache(esiRequest* request) {
    char* id = esiRulesGetCacheId(request);
    esiRequestPutCacheId(request, id);
    if (!id) return nullptr;
    esiCache* cache = esiResponseGetCache();
    auto* response = static_cast<esiResponse*>(esiCacheObtainObj(cache, id));
    if (!response) {
        ESI_DETAIL("ESI: getResponseFromCache: cache miss; cache id = '%s'", id);
        return nullptr;
    }
    if (!conditionalCheckPasses(request, response) || esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    ESI_DETAIL("ESI: getResponseFromCache: cache hit; cache id = '%s'", id);
    return response;
}

// One retrieval of url (pushed for its duration) at depth; null on failure.
esiResponse* retrieveUrl(esiRequest* request, esiUrl* url, int depth, bool checkStatus, int* status) {
    esiUrl* pushed = esiRequestPushUrl(request, url);
    if (!pushed) return nullptr;
    esiResponse* response = esiResponseGet(request, depth, checkStatus, status);
    // The URL as requested, with the query it inherited; a failure deeper
    // down was noted first and is the one kept.
    if (!response) esiRequestNoteFailedInclude(request, esiUrlGetFull(pushed));
    esiRequestPopUrl(request);
    return response;
}

// The include at index of response: its src, else its alt.  Whatever a
// failed attempt appended to the response list is taken out again, so that
// the includes after it meet their own responses.
bool resolveInclude(esiRequest* request, const esiResponse* response, int index, int depth, int* status) {
    esiUrl* src = esiResponseGetIncludeSrc(response, index);
    esiUrl* alt = esiResponseGetIncludeAlt(response, index);
    const int mark = esiRequestGetResponseCount(request);
    ESI_DETAIL("ESI: esiResponseGet: including src: '%s'", esiStrVal(esiUrlGetFull(src)));
    if (retrieveUrl(request, src, depth + 1, alt != nullptr, status)) return true;
    esiRequestTruncateResponses(request, mark);
    if (alt) {
        ESI_DEBUG("ESI: esiResponseGet: including alt: '%s'", esiStrVal(esiUrlGetFull(alt)));
        esiRequestClearFailedInclude(request);
        if (retrieveUrl(request, alt, depth + 1, false, status)) return true;
        esiRequestTruncateResponses(request, mark);
    }
    return false;
}

bool resolveIncludes(esiRequest* request, const esiResponse* response, int depth, int* status) {
    ESI_DEBUG("ESI: esiResponseGet: resolving nested ESI includes");
    const int count = esiResponseGetElementCount(response);
    for (int index = 0; index < count; ++index) {
        if (esiResponseGetElementKind(response, index) != ESI_ELEMENT_INCLUDE) continue;
        const char* include = esiUrlGetFull(esiResponseGetIncludeSrc(response, index));
        // Too deep an include fails like any other: its onerror decides.
        if (depth >= esiGetMaxIncludeDepth()) {
            ESI_ERR("ESI: esiResponseGet: maximum include depth exceeded: %d", depth);
        } else if (resolveInclude(request, response, index, depth, status)) {
            continue;
        }
        if (!esiResponseGetIncludeContinue(response, index)) {
            ESI_ERR("ESI: esiResponseGet: failed to include '%s' ... aborting", esiStrVal(include));
            esiRequestNoteFailedInclude(request, include);
            return false;
        }
        ESI_WARN("ESI: esiResponseGet: failed to include '%s' ... continuing", esiStrVal(include));
        esiRequestClearFailedInclude(request);
        if (esiRequestAddSkippedInclude(request) != 0) return false;
    }
    ESI_DEBUG("ESI: esiResponseGet: nested ESI includes are resolved");
    return true;
}

}  // namespace

esiResponse* esiResponseGet(esiRequest* request, int depth, bool checkStatus, int* status) {
    ESI_DEBUG("ESI: esiResponseGet");
    const int mark = esiRequestGetResponseCount(request);
    esiResponse* response = getResponseFromCache(request);
    if (response) {
        if (checkStatus && !goodStatus(esiHdrInfoGetStatus(esiResponseGetHdrInfo(response)))) {
            esiRequestTruncateResponses(request, mark);
            return nullptr;
        }
    } else {
        response = esiResponseCreate(request, depth, checkStatus, status);
        if (!response) return nullptr;
    }
    if (esiResponseHasIncludes(response) && !resolveIncludes(request, response, depth, status)) return nullptr;
    ESI_DEBUG("ESI: esiResponseGet: success");
    return response;
}

esiResponse* esiResponseGetExchanged(esiRequest* request, int* status) {
    ESI_DEBUG("ESI: esiResponseGet");
    esiRequestSetShouldCopyHeaders(request, false);
    esiResponse* response = esiResponseFromBackend(request, esiRequestGetCbArg(request), 0, false);
    if (!response) return nullptr;
    if (esiResponseHasIncludes(response) && !resolveIncludes(request, response, 0, status)) return nullptr;
    ESI_DEBUG("ESI: esiResponseGet: success");
    return response;
}
