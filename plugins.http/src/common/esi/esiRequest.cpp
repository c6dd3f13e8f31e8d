/*
 * Keeps the state of one page while its includes are fetched and its responses collected. Creation
 * puts the browser's URL at the bottom of a stack; each include pushes its URL and pops it when
 * done, and the URL getters answer for whichever is on top. Responses are appended to a list that
 * holds their references, and adding them also settles the ESI bypass and the 304 answer. Headers,
 * cookies, method and scheme are read through cbArg, so replacing that pointer changes what those
 * getters see. Destroying the request releases the URLs and responses it still holds.
 */
#include "esiRequest.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "esiControl.h"
#include "esiResponse.h"
#include "esiUtil.h"

namespace {

// An entry that is not owned borrows its URL: either browserUrl, which esiRequestDestroy frees
// separately, or the caller's URL, which must outlive its time on the stack.
struct StackEntry {
    esiUrl* url;
    bool owned;  // made by push (carrying the inherited query string)
};

}  // namespace

struct esiRequest {
    bool byPassESI = true;
    // update304 reads 0 as no condition from the browser and -1 as a date that could not be
    // parsed.
    int64_t ifModSince = 0;
    bool shouldCopyHeaders = true;
    bool shouldSend304 = false;
    esiUrl* browserUrl = nullptr;
    std::vector<StackEntry> urlStack;  // top last
    // A null entry stands for a skipped include, so code walking the list must expect one.
    std::vector<esiResponse*> responses;
    char* cacheId = nullptr;
    EsiCoreRequest* cbArg = nullptr;
    EsiCoreRequest* origCbArg = nullptr;
    // The stream of this core request is ended by esiRequestDestroy; cbArg and origCbArg are left
    // alone there.
    EsiCoreRequest* nestCbArg = nullptr;
    bool eTagsPresent = false;
    std::optional<std::string> host;
    std::optional<std::string> failedPage;
    std::optional<std::string> failedInclude;
};

namespace {

const EsiCallBacks& callbacks() { return *esiGetCallbacks(); }

// Drops from the back until keep entries remain: with 5 responses and keep 2, indexes 4, 3 and 2
// go. A keep at or above the size does nothing.
void releaseResponses(esiRequest* request, size_t keep) {
    while (request->responses.size() > keep) {
        esiResponse* response = request->responses.back();
        request->responses.pop_back();
        if (response) esiResponseRelease(response);
    }
}

// The 304 decision after one more cacheable response (see the header).
int update304(esiRequest* request, const esiResponse* response) {
    const esiControl* control = esiResponseGetControl(response);
    if (esiControlGetShouldCache(control) && request->ifModSince != 0) {
        // -1 also passes the nonzero test above, so it must be told apart here or it would be
        // compared as a real date.
        if (request->ifModSince == -1)
            ESI_WARN("ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0x%x",
                     static_cast<unsigned>(request->ifModSince));
        else
            request->shouldSend304 = true;
    }
    if (!request->shouldSend304) return 0;
    const int64_t lastModified = esiResponseGetLastModified(response);
    // This is reached only while a 304 is still possible. The -1 makes esiRequestAddResponse
    // refuse the response before it is listed.
    if (lastModified == -1) {
        ESI_ERR("ESI: esiRequestAddResponse: invalid Last-Modified header value: 0x%x",
                static_cast<unsigned>(lastModified));
        return -1;
    }
    // Without a known date nothing shows that the browser's copy is still current, so the full
    // page is sent.
    if (lastModified == 0) {
        ESI_DEBUG("ESI: getResponseFromCache: unknown response date");
        request->shouldSend304 = false;
    } else if (lastModified > request->ifModSince) {
        ESI_DEBUG("ESI: getResponseFromCache: 0x%x > 0x%x", static_cast<unsigned>(lastModified),
                  static_cast<unsigned>(request->ifModSince));
        request->shouldSend304 = false;
    }
    return 0;
}

}  // namespace

esiRequest* esiRequestCreate(EsiCoreRequest* coreRequest) {
    ESI_DEBUG("ESI: esiRequestCreate");
    const EsiCallBacks* cb = esiGetCallbacks();
    // Checked here because the callbacks() helper used by the other functions dereferences the
    // table directly.
    if (!cb || !coreRequest) return nullptr;
    esiRequest* request = new (std::nothrow) esiRequest;
    if (!request) return nullptr;
    try {
        if (const char* host = cb->getRequestHeader(coreRequest, "Host")) request->host = host;
        request->browserUrl = esiUrlCreate(cb->getRequestUrl(coreRequest), cb->getRequestQuery(coreRequest),
                                           request->host ? request->host->c_str() : nullptr);
        if (!request->browserUrl) {
            // Only the host string has been filled in so far, so a plain delete is enough.
            delete request;
            return nullptr;
        }
        request->cbArg = coreRequest;
        request->ifModSince = esiParseDate(cb->getRequestHeader(coreRequest, "If-Modified-Since"));
        // Only the presence of these headers is recorded; their values are not kept.
        request->eTagsPresent =
            cb->getRequestHeader(coreRequest, "If-Match") || cb->getRequestHeader(coreRequest, "If-None-Match");
        // Marked as not owned because browserUrl already holds it; otherwise esiRequestDestroy
        // would free it twice.
        request->urlStack.push_back({request->browserUrl, false});
    } catch (const std::bad_alloc&) {
        esiRequestDestroy(request);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiRequestCreate: success");
    return request;
}

void esiRequestDestroy(esiRequest* request) {
    if (!request) return;
    ESI_DEBUG("ESI: esiRequestUrlStackDestroy");
    // Entries still on the stack, left by an include that did not pop, are freed here if push made
    // them.
    for (const StackEntry& entry : request->urlStack)
        if (entry.owned) esiUrlDestroy(entry.url);
    request->urlStack.clear();
    esiUrlDestroy(request->browserUrl);
    releaseResponses(request, 0);
    esiFree(request->cacheId);
    if (request->nestCbArg && esiGetCallbacks()) callbacks().requestStreamEnd(request->nestCbArg);
    delete request;
}

esiUrl* esiRequestGetUrl(const esiRequest* request) {
    return request && !request->urlStack.empty() ? request->urlStack.back().url : nullptr;
}

// The caller keeps its url in every case. The result is that same pointer when nothing had to
// change, or a new URL that belongs to the stack and dies when it is popped. Each successful push
// needs one esiRequestPopUrl; after null there is nothing to pop.
esiUrl* esiRequestPushUrl(esiRequest* request, esiUrl* url) {
    if (!request || !url) return nullptr;
    const esiUrl* current = esiRequestGetUrl(request);
    const char* inherited = esiUrlGetQueryString(current);
    const char* own = esiUrlGetQueryString(url);
    const bool relative = esiUrlIsRelative(url);
    StackEntry entry{url, false};
    if (inherited || relative) {
        // A relative src names a path beside the URL of the response that
        // holds it: the top of the stack.
        char* path = relative ? esiUrlResolvePath(url, esiUrlGetPath(current)) : esiStrDup(esiUrlGetPath(url));
        // The inherited part comes first: x=1 on the current URL and y=2 on the new one give
        // x=1&y=2.
        char* query = inherited || own ? esiStrJoin(inherited, '&', own) : nullptr;
        // A null query is fine only when neither URL had one; otherwise it means the join failed.
        // The host is taken from the pushed URL, not from the current one.
        if (path && (query || !(inherited || own))) entry = {esiUrlCreate(path, query, esiUrlGetHost(url)), true};
        esiFree(path);
        esiFree(query);
        // Covers both failures: owned is still false if the path or query could not be built, and
        // url is null if the URL itself could not.
        if (!entry.owned || !entry.url) return nullptr;
    }
    try {
        request->urlStack.push_back(entry);
    } catch (const std::bad_alloc&) {
        if (entry.owned) esiUrlDestroy(entry.url);
        return nullptr;
    }
    ESI_DETAIL("ESI: esiRequestPushUrl: '%s'", esiUrlGetFull(entry.url));
    return entry.url;
}

void esiRequestPopUrl(esiRequest* request) {
    // The browser's own URL stays: it is the page being served.
    if (!request || request->urlStack.size() <= 1) return;
    // Copied because pop_back destroys the entry, while its URL is still needed for the log and
    // the release.
    const StackEntry entry = request->urlStack.back();
    request->urlStack.pop_back();
    ESI_DETAIL("ESI: esiRequestPopUrl: '%s'", esiUrlGetFull(entry.url));
    if (entry.owned) esiUrlDestroy(entry.url);
}

// Counts include levels: 0 while only the browser's URL is present, 2 inside an include of an
// include.
int esiRequestGetUrlDepth(const esiRequest* request) {
    return request ? static_cast<int>(request->urlStack.size()) - 1 : 0;
}
const char* esiRequestGetFullUrl(const esiRequest* request) { return esiUrlGetFull(esiRequestGetUrl(request)); }
const char* esiRequestGetUrlPath(const esiRequest* request) { return esiUrlGetPath(esiRequestGetUrl(request)); }
const char* esiRequestGetQueryString(const esiRequest* request) {
    return esiUrlGetQueryString(esiRequestGetUrl(request));
}
const char* esiRequestGetQueryValue(const esiRequest* request, const char* name) {
    return esiUrlGetQueryValue(esiRequestGetUrl(request), name);
}

const char* esiRequestGetHeader(const esiRequest* request, const char* name) {
    return request ? callbacks().getRequestHeader(request->cbArg, name) : nullptr;
}
const char* esiRequestGetCookie(const esiRequest* request, const char* name) {
    return request ? callbacks().getRequestCookie(request->cbArg, name) : nullptr;
}
const char* esiRequestGetMethod(const esiRequest* request) {
    return request ? callbacks().getRequestMethod(request->cbArg) : nullptr;
}
const char* esiRequestGetScheme(const esiRequest* request) {
    return request ? callbacks().getRequestScheme(request->cbArg) : nullptr;
}

// On 0 the caller's reference passes to the list.
int esiRequestAddResponse(esiRequest* request, esiResponse* response) {
    if (!request || !response) return -1;
    // ESI is bypassed only if the first response is neither cacheable nor to be parsed. Truncating
    // the list to 0 lets the next response decide again.
    if (request->responses.empty()) {
        const esiControl* control = esiResponseGetControl(response);
        request->byPassESI = !esiControlGetShouldCache(control) && !esiControlShouldParse(control);
    }
    if (update304(request, response) != 0) return -1;
    try {
        request->responses.push_back(response);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// If the first of two includes is skipped, the list reads page, null, second include, and the
// second keeps position 2.
int esiRequestAddSkippedInclude(esiRequest* request) {
    if (!request) return -1;
    try {
        request->responses.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// The count is normally taken from esiRequestGetResponseCount before the include starts; a
// negative one is ignored.
void esiRequestTruncateResponses(esiRequest* request, int count) {
    if (request && count >= 0) releaseResponses(request, static_cast<size_t>(count));
}

int esiRequestGetResponseCount(const esiRequest* request) {
    return request ? static_cast<int>(request->responses.size()) : 0;
}

esiResponse* esiRequestGetFirstResponse(const esiRequest* request, int* position) {
    if (position) *position = 0;
    return request && !request->responses.empty() ? request->responses.front() : nullptr;
}

// The position moves on even when null is returned, and null may mean a skipped include or the
// end. Loops should therefore compare the position with esiRequestGetResponseCount. For page,
// null, B the steps give null at 1, B at 2 and null at 3.
esiResponse* esiRequestGetNextResponse(const esiRequest* request, int* position) {
    if (!request || !position) return nullptr;
    ++*position;
    if (*position < 0 || static_cast<size_t>(*position) >= request->responses.size()) return nullptr;
    return request->responses[static_cast<size_t>(*position)];
}

esiResponse* esiRequestGetLastResponse(const esiRequest* request) {
    return request && !request->responses.empty() ? request->responses.back() : nullptr;
}

bool esiRequestByPassESI(const esiRequest* request) { return request && request->byPassESI; }
// Unlike the getters beside it, this setter needs a request that is not null.
void esiRequestSetByPassESI(esiRequest* request, bool bypass) { request->byPassESI = bypass; }
bool esiRequestShouldCopyHeaders(const esiRequest* request) { return request && request->shouldCopyHeaders; }
void esiRequestSetShouldCopyHeaders(esiRequest* request, bool copy) { request->shouldCopyHeaders = copy; }
bool esiRequestShouldSend304(const esiRequest* request) { return request && request->shouldSend304; }
bool esiRequestETagsPresent(const esiRequest* request) { return request && request->eTagsPresent; }
int64_t esiRequestGetIfModSince(const esiRequest* request) { return request ? request->ifModSince : 0; }

// Takes ownership of id and frees the previous one first, so id must not be the pointer already
// held.
void esiRequestPutCacheId(esiRequest* request, char* id) {
    esiFree(request->cacheId);
    request->cacheId = id;
}

// The caller must esiFree the result; clearing the field keeps esiRequestDestroy from freeing it
// too.
char* esiRequestTakeCacheId(esiRequest* request) {
    char* id = request->cacheId;
    request->cacheId = nullptr;
    return id;
}

EsiCoreRequest* esiRequestGetCbArg(const esiRequest* request) { return request->cbArg; }
void esiRequestSetCbArg(esiRequest* request, EsiCoreRequest* coreRequest) { request->cbArg = coreRequest; }
EsiCoreRequest* esiRequestGetOrigCbArg(const esiRequest* request) { return request->origCbArg; }
void esiRequestSetOrigCbArg(esiRequest* request, EsiCoreRequest* coreRequest) { request->origCbArg = coreRequest; }
EsiCoreRequest* esiRequestGetNestCbArg(const esiRequest* request) { return request->nestCbArg; }
// Only the pointer is replaced: the stream of an earlier nested request is not ended here.
void esiRequestSetNestCbArg(esiRequest* request, EsiCoreRequest* coreRequest) { request->nestCbArg = coreRequest; }

void esiRequestNoteFailedInclude(esiRequest* request, const char* include) {
    // failedInclude marks that a failure is noted. It is assigned last, and both strings are reset
    // if memory runs out, so the page and the include are present together or not at all.
    if (!request || request->failedInclude) return;
    try {
        request->failedPage = esiStrVal(esiUrlGetFull(request->browserUrl));
        request->failedInclude = esiStrVal(include);
    } catch (const std::bad_alloc&) {
        request->failedPage.reset();
        request->failedInclude.reset();
    }
}

void esiRequestClearFailedInclude(esiRequest* request) {
    if (!request) return;
    request->failedPage.reset();
    request->failedInclude.reset();
}

const char* esiRequestGetFailedPage(const esiRequest* request) {
    return request && request->failedPage ? request->failedPage->c_str() : nullptr;
}
const char* esiRequestGetFailedInclude(const esiRequest* request) {
    return request && request->failedInclude ? request->failedInclude->c_str() : nullptr;
}
