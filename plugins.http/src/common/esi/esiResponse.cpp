/*
 * Holds responses as reference-counted objects and connects them to one process-wide cache. A
 * response is made around its control and then given a body, header info and cache id; its
 * elements are read by index. The cache knows it only as an untyped object and reaches its key,
 * size, expiry, dependencies and count through a set of small adapter functions. esiResponseInit
 * creates that cache, and the cache functions at the end forward to it, so it has to run before
 * they are of use.
 */
#include "esiResponse.h"

#include <atomic>
#include <mutex>
#include <new>

#include "esiCache.h"
#include "esiResponseInternal.h"
#include "esiUtil.h"

namespace {

// Null until esiResponseInit succeeds. Once set it is not replaced, so a loaded pointer can be
// used without holding initMutex.
std::atomic<esiCache*> responseCache{nullptr};
std::mutex initMutex;
std::atomic<bool> passCookies{false};
std::atomic<bool> oldByPass{false};

// Turns a null response or an index outside the list into null, which lets the element getters
// below share one check. The pointer is into the vector and holds only while the elements do not
// change.
const esiResponseEle* elementAt(const esiResponse* response, int index) {
    if (!response || index < 0 || static_cast<size_t>(index) >= response->elements.size()) return nullptr;
    return &response->elements[static_cast<size_t>(index)];
}

// From here on are the adapters given to esiCacheCreate. They cast without checking, so nothing
// but an esiResponse may be stored in this cache.
const char* responseKey(void* object) { return esiResponseGetCacheId(static_cast<esiResponse*>(object)); }
int32_t responseSize(void* object) { return static_cast<esiResponse*>(object)->size; }
esiList* responseDependencies(void* object) {
    return esiControlGetDependencies(static_cast<esiResponse*>(object)->control);
}
int64_t responseExpiry(void* object) { return esiControlGetExpireTime(static_cast<esiResponse*>(object)->control); }
void responseIncr(void* object) { esiResponseIncr(static_cast<esiResponse*>(object)); }
void responseDecr(void* object) { esiResponseDecr(static_cast<esiResponse*>(object)); }
// The back reference lets the cache get from a response to its own element without a lookup by
// key.
esiCacheEle* responseGetBackRef(void* object) { return static_cast<esiResponse*>(object)->cacheEle; }
void responseSetBackRef(void* object, esiCacheEle* element) { static_cast<esiResponse*>(object)->cacheEle = element; }

}  // namespace

// The control belongs to this call whatever happens: the response keeps it, or it is destroyed
// when memory runs out. A caller must not free it after a null result.
esiResponse* esiResponseMake(esiControl* control, int64_t lastModified) {
    esiResponse* response = new (std::nothrow) esiResponse;
    if (!response) {
        esiControlDestroy(control);
        return nullptr;
    }
    response->control = control;
    response->lastModified = lastModified;
    return response;
}

void esiResponseIncr(esiResponse* response) {
    if (!response) return;
    ++response->refCount;
    ESI_DEBUG("ESI: esiResponseIncr: %d", response->refCount);
}

void esiResponseDecr(esiResponse* response) {
    if (!response) return;
    --response->refCount;
    ESI_DEBUG("ESI: esiResponseDecr: %d", response->refCount);
    // Going from 2 to 1 stops here; going from 1 to 0 destroys the response, and the caller's
    // pointer is then dead.
    if (response->refCount >= 1) return;
    // The loop only logs; the elements themselves go with the delete below. The control is a plain
    // pointer and has to be destroyed by hand.
    for (const esiResponseEle& element : response->elements)
        if (element.kind == ESI_ELEMENT_INCLUDE) ESI_DEBUG("ESI: responseIncludeEleDestroy");
    esiControlDestroy(response->control);
    ESI_DEBUG("ESI: esiResponseDestroy");
    delete response;
}

// Gives up one reference. When the cache exists the release goes through it, so that it can take
// part in dropping the object; before that the count is lowered directly.
void esiResponseRelease(void* object) {
    auto* response = static_cast<esiResponse*>(object);
    if (!response) return;
    ESI_DEBUG("ESI: esiResponseRelease");
    if (esiCache* cache = responseCache.load(std::memory_order_acquire))
        esiCacheReleaseObj(cache, response);
    else
        esiResponseDecr(response);
}

// Copies the bytes; null is accepted only with length 0. Only the body changes: size and the
// element list stay as they were.
int esiResponseSetBody(esiResponse* response, const char* bytes, int32_t length) {
    if (!response || length < 0 || (!bytes && length > 0)) return -1;
    try {
        // An empty body is stored as none, so esiResponseGetBody returns null for it and not an
        // empty string.
        if (length == 0)
            response->body.reset();
        else
            response->body.emplace(bytes, static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// The body may contain zero bytes, so use it with esiResponseGetBodyLength and not strlen.
const char* esiResponseGetBody(const esiResponse* response) {
    return response && response->body ? response->body->c_str() : nullptr;
}
int32_t esiResponseGetBodyLength(const esiResponse* response) {
    return response && response->body ? static_cast<int32_t>(response->body->size()) : 0;
}
esiControl* esiResponseGetControl(const esiResponse* response) { return response ? response->control : nullptr; }
int64_t esiResponseGetLastModified(const esiResponse* response) { return response ? response->lastModified : 0; }
void esiResponseSetLastModified(esiResponse* response, int64_t lastModified) {
    if (response) response->lastModified = lastModified;
}
const char* esiResponseGetCacheId(const esiResponse* response) {
    return response && response->cacheId ? response->cacheId->c_str() : nullptr;
}
// The id is copied and becomes the key that responseKey hands to the cache, so set it before
// esiResponseCacheStore. On failure the caller gets -1.
int esiResponseSetCacheId(esiResponse* response, const char* id) {
    if (!response || !id) return -1;
    try {
        response->cacheId = id;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}
int32_t esiResponseGetSize(const esiResponse* response) { return response ? response->size : 0; }
bool esiResponseHasIncludes(const esiResponse* response) { return response && response->hasIncludes; }
esiHdrInfo* esiResponseGetHdrInfo(const esiResponse* response) { return response ? response->hdrInfo.get() : nullptr; }
// The response takes ownership of info and frees the one it had. With a null response nothing is
// taken and info stays the caller's.
void esiResponseSetHdrInfo(esiResponse* response, esiHdrInfo* info) {
    if (response) response->hdrInfo.reset(info);
}

int esiResponseGetElementCount(const esiResponse* response) {
    return response ? static_cast<int>(response->elements.size()) : 0;
}
// An index out of range also reads as a data element, one with null data and length 0, so check it
// against esiResponseGetElementCount.
esiElementKind esiResponseGetElementKind(const esiResponse* response, int index) {
    const esiResponseEle* element = elementAt(response, index);
    return element ? element->kind : ESI_ELEMENT_DATA;
}
const char* esiResponseGetElementData(const esiResponse* response, int index, int32_t* length) {
    const esiResponseEle* element = elementAt(response, index);
    if (length) *length = element ? element->length : 0;
    return element ? element->data : nullptr;
}
// The URL stays owned by the element; it is null for an index out of range or when no src is set.
esiUrl* esiResponseGetIncludeSrc(const esiResponse* response, int index) {
    const esiResponseEle* element = elementAt(response, index);
    return element ? element->src.get() : nullptr;
}
esiUrl* esiResponseGetIncludeAlt(const esiResponse* response, int index) {
    const esiResponseEle* element = elementAt(response, index);
    return element ? element->alt.get() : nullptr;
}
bool esiResponseGetIncludeContinue(const esiResponse* response, int index) {
    const esiResponseEle* element = elementAt(response, index);
    return element && element->continueOnError;
}

esiHdrInfo* esiHdrInfoCreate(int status, const char* message) {
    ESI_DEBUG("ESI: esiHdrInfoCreate");
    if (!message) {
        ESI_ERR("ESI: esiHdrInfoCreate: null response message");
        return nullptr;
    }
    esiHdrInfo* info = new (std::nothrow) esiHdrInfo;
    if (!info) return nullptr;
    try {
        info->status = status;
        info->message = message;
    } catch (const std::bad_alloc&) {
        delete info;
        return nullptr;
    }
    ESI_DEBUG("ESI: esiHdrInfoCreate: success");
    return info;
}

// Headers are appended and not merged, so two with the same name, such as Set-Cookie, are both
// kept in the order added.
int esiHdrInfoAddHeader(esiHdrInfo* info, const char* name, const char* value) {
    if (!info || !name || !value) return -1;
    try {
        info->headers.emplace_back(name, value);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int esiHdrInfoGetStatus(const esiHdrInfo* info) {
    if (!info) {
        ESI_DEBUG("ESI: esiHdrInfoGetStatus: null info");
        // A missing header block is reported as a server error, so callers get a usable status
        // without a null check.
        return 500;
    }
    return info->status;
}
const char* esiHdrInfoGetMessage(const esiHdrInfo* info) { return info ? info->message.c_str() : nullptr; }
int esiHdrInfoGetHeaderCount(const esiHdrInfo* info) { return info ? static_cast<int>(info->headers.size()) : 0; }
// Returns the name and gives the text through value, which is not written when the index is out of
// range. Both pointers belong to info and can become invalid when another header is added.
const char* esiHdrInfoGetHeader(const esiHdrInfo* info, int index, const char** value) {
    if (!info || index < 0 || static_cast<size_t>(index) >= info->headers.size()) return nullptr;
    const auto& [name, text] = info->headers[static_cast<size_t>(index)];
    if (value) *value = text.c_str();
    return name.c_str();
}
void esiHdrInfoDestroy(esiHdrInfo* info) { delete info; }

// May be called again, for instance with new settings: the flags and the size limit change while
// the cache and its contents stay. The lock keeps two simultaneous first calls from each creating
// a cache. After -1 the flags are already set but there is no cache, and a later call tries again.
int esiResponseInit(int32_t maxBytes, bool passCookiesFlag, bool oldByPassFlag) {
    std::lock_guard<std::mutex> guard(initMutex);
    passCookies.store(passCookiesFlag);
    oldByPass.store(oldByPassFlag);
    if (esiCache* cache = responseCache.load()) {
        esiCacheSetMaxSize(cache, maxBytes);
        return 0;
    }
    esiCache* cache = esiCacheCreate("responseCache", responseKey, responseSize, responseDependencies, responseExpiry,
                                     responseIncr, responseDecr, responseGetBackRef, responseSetBackRef, maxBytes);
    if (!cache) return -1;
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the cache fully built.
    responseCache.store(cache, std::memory_order_release);
    return 0;
}

bool esiResponseGetPassCookies() { return passCookies.load(); }
bool esiResponseGetOldByPass() { return oldByPass.load(); }
// Null before esiResponseInit has succeeded; the functions below pass on whatever it returns.
esiCache* esiResponseGetCache() { return responseCache.load(std::memory_order_acquire); }
int esiResponseCacheStore(esiResponse* response) { return esiCacheStoreObj(esiResponseGetCache(), response); }
void esiResponseCacheInvalidate() { esiCacheInvalidate(esiResponseGetCache()); }
void esiResponseCacheInvalidateGroup(const char* id) { esiCacheInvalidateGroup(esiResponseGetCache(), id); }

// The callback receives each object as an untyped pointer, to be cast back to esiResponse,
// together with argument.
void esiResponseCacheScan(int (*callback)(void*, void*), void* argument) {
    esiCacheScan(esiResponseGetCache(), callback, argument);
}
void esiResponseCacheResetCounters() { esiCacheResetCounters(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumHits() { return esiCacheGetNumHits(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumMisses() { return esiCacheGetNumMisses(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumExpires() { return esiCacheGetNumExpires(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumEvicts() { return esiCacheGetNumEvicts(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumInvReqs() { return esiCacheGetNumInvReqs(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumInvEles() { return esiCacheGetNumInvEles(esiResponseGetCache()); }
uint64_t esiResponseCacheGetNumInvMisses() { return esiCacheGetNumInvMisses(esiResponseGetCache()); }

// Bytes left under the limit: 1000 allowed and 400 used give 600. The result is negative if the
// cache holds more than the limit, as it may right after the limit is lowered.
int64_t esiResponseCacheFreeRoom() {
    const esiCache* cache = esiResponseGetCache();
    const int32_t limit = cache ? esiCacheGetMaxSize(cache) : 0;
    // No cache, or a limit of 0 or less, counts as unlimited room, so callers comparing a size
    // with the result need no special case.
    if (limit <= 0) return INT64_MAX;
    // Widened before subtracting so that the difference is computed in 64 bits.
    return static_cast<int64_t>(limit) - esiCacheGetCurSize(cache);
}
