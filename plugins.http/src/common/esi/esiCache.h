// A generic, thread-safe object cache: a table by key, a chain ordered by
// expiry time (for expiry, eviction under a size limit, and scans), and
// dependency groups for invalidation by id.  The cache does not know what it
// stores: its owner says how to get an object's key, size, dependency ids
// and expiry time and how to count references.  Every operation that changes
// the cache holds its lock, including the owner's reference functions, so a
// drop-reference function must not call back into the same cache.
#pragma once

#include <cstdint>

#include "esiList.h"

struct esiCache;
struct esiCacheEle;

// A dependency id of an object, as its owner lists them (one per "depid").
struct esiGroupRef {
    char* name;  // owned
};
esiGroupRef* esiGroupRefCreate(const char* name);
void esiGroupRefDestroy(void* ref);

using esiCacheKeyFunc = const char* (*)(void* object);
using esiCacheSizeFunc = int32_t (*)(void* object);
// A list of esiGroupRef, or null.
using esiCacheDependenciesFunc = esiList* (*)(void* object);
using esiCacheExpiryFunc = int64_t (*)(void* object);
using esiCacheRefFunc = void (*)(void* object);
using esiCacheGetBackRefFunc = esiCacheEle* (*)(void* object);
using esiCacheSetBackRefFunc = void (*)(void* object, esiCacheEle* element);
// Bits of a scan callback's result.
enum : int { ESI_SCAN_REMOVE = 1, ESI_SCAN_CONTINUE = 2 };
using esiCacheScanFunc = int (*)(void* object, void* argument);

// Any function but the key and the two reference counters may be null: no
// size function makes every size 0, no expiry function makes elements never
// expire.  A size limit of 0 or below means none.
esiCache* esiCacheCreate(const char* name, esiCacheKeyFunc key, esiCacheSizeFunc size,
                         esiCacheDependenciesFunc dependencies, esiCacheExpiryFunc expiry, esiCacheRefFunc addRef,
                         esiCacheRefFunc dropRef, esiCacheGetBackRefFunc getBackRef, esiCacheSetBackRefFunc setBackRef,
                         int32_t sizeLimit);
void esiCacheDestroy(esiCache* cache);

// The object with one reference added for the caller, or null.
void* esiCacheObtainObj(esiCache* cache, const char* key);
void esiCacheReleaseObj(esiCache* cache, void* object);
// 0, or -1 when the object cannot be stored (too big for the limit, or out
// of memory); a store under a cached key replaces the old object.
int esiCacheStoreObj(esiCache* cache, void* object);
void esiCacheInvalidate(esiCache* cache);
void esiCacheInvalidateGroup(esiCache* cache, const char* id);
// Visits the objects in expiry order (those that never expire are not on
// the chain); the callback's bits say remove and go on.
void esiCacheScan(esiCache* cache, esiCacheScanFunc callback, void* argument);

// Sizes and counters are read and written without the lock: estimates and
// reports.
void esiCacheSetMaxSize(esiCache* cache, int32_t bytes);
int32_t esiCacheGetMaxSize(const esiCache* cache);
int64_t esiCacheGetCurSize(const esiCache* cache);
uint64_t esiCacheGetNumHits(const esiCache* cache);
uint64_t esiCacheGetNumMisses(const esiCache* cache);
uint64_t esiCacheGetNumExpires(const esiCache* cache);
uint64_t esiCacheGetNumEvicts(const esiCache* cache);
uint64_t esiCacheGetNumInvReqs(const esiCache* cache);
uint64_t esiCacheGetNumInvEles(const esiCache* cache);
uint64_t esiCacheGetNumInvMisses(const esiCache* cache);
void esiCacheResetCounters(esiCache* cache);
// Number of objects in the cache (under the lock).
int esiCacheGetCount(esiCache* cache);
// Number of dependency groups (under the lock).
int esiCacheGetGroupCount(esiCache* cache);

// Orders cache elements by expiry time, for the expiration chain.
int esiCacheEleExpirationComparer(const void* a, const void* b);
