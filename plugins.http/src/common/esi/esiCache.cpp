/*
 * Keeps reference-counted objects under string keys, with a size limit, expiry times and groups
 * through which related objects are invalidated together. Each stored object is wrapped in an
 * element that is entered in the object table, on the expiration chain if it can expire, and in
 * the member list of each group it joins; eleAdd makes these links and eleRemove undoes them. The
 * cache holds one reference per stored element, and a caller gets another from esiCacheObtainObj
 * that it gives back with esiCacheReleaseObj. One lock per cache guards tables, chain and groups,
 * and the helpers that touch them expect it to be held; sizes and counters are atomics that can be
 * read without it.
 */
#include "esiCache.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "esiHash.h"
#include "esiLock.h"
#include "esiUtil.h"

namespace {

struct esiGroup;

// One dependency of a cached element: the group it joined and its place in
// the group's member list.  Kept by the element rather than by the owner's
// dependency reference, so that one object stored twice (a replacement
// under the same key) never confuses the memberships of its two elements.
struct Membership {
    // Both pointers stay valid while the membership exists: it is counted in the group's refCount,
    // and the list entry goes only when the element leaves.
    esiGroup* group;
    esiListEle* memberEle;
};

// refCount is the number of memberships, plus one for the time esiCacheInvalidateGroup works on
// the group. A new group starts at 0, so its creator must add a member or destroy it.
struct esiGroup {
    std::string name;
    uint32_t hash = 0;
    esiCache* cache = nullptr;
    int32_t refCount = 0;
    esiList* members = nullptr;
};

// Relaxed atomics are enough, since each is a statistic on its own and no other data is published
// through it.
struct Counters {
    std::atomic<uint64_t> hits{0}, misses{0}, expires{0}, evicts{0}, invReqs{0}, invEles{0}, invMisses{0};
};

}  // namespace

// key is the pointer the key callback returned, not a copy, so it must stay valid and unchanged as
// long as the element exists. added says that the cache holds a reference and has counted the
// size; inTable says that the table entry under key is this element's own. The two differ only
// while an element is being replaced. An expiry of 0 means it never expires.
struct esiCacheEle {
    esiCache* cache = nullptr;
    void* object = nullptr;
    const char* key = nullptr;
    uint32_t hash = 0;
    int32_t size = 0;
    int64_t expiry = 0;
    esiListEle* expirationEle = nullptr;
    bool inTable = false;
    bool added = false;
    std::vector<Membership> memberships;
};

// key, addRef and dropRef are required; size, dependencies, expiry and setBackRef may be null and
// are tested before use. curSize changes under the lock, while maxSize may be set at any time
// without it.
struct esiCache {
    const char* name = nullptr;
    esiLock* lock = nullptr;
    esiHash* objects = nullptr;
    esiHash* groups = nullptr;
    esiList* expirationChain = nullptr;
    esiCacheKeyFunc key = nullptr;
    esiCacheSizeFunc size = nullptr;
    esiCacheDependenciesFunc dependencies = nullptr;
    esiCacheExpiryFunc expiry = nullptr;
    esiCacheRefFunc addRef = nullptr;
    esiCacheRefFunc dropRef = nullptr;
    esiCacheGetBackRefFunc getBackRef = nullptr;
    esiCacheSetBackRefFunc setBackRef = nullptr;
    std::atomic<int64_t> curSize{0};
    std::atomic<int32_t> maxSize{0};
    Counters counters;
};

namespace {

void count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Ignores refCount, so no membership may still point here. The table entry is cleared first
// because the group's own name serves as the key for that.
void groupDestroy(esiGroup* group) {
    ESI_DEBUG("ESI: esiGroupDestroy: '%s'", group->name.c_str());
    esiHashPut(group->cache->groups, group->name.c_str(), group->hash, nullptr);
    esiListDestroy(group->members);
    delete group;
}

void groupDrop(esiGroup* group) {
    if (--group->refCount < 1) groupDestroy(group);
}

// Returns a group that may still have no members and a refCount of 0; the caller settles that.
// Null means no memory.
esiGroup* groupFindOrCreate(esiCache* cache, const char* name) {
    const uint32_t hash = esiHashCompute(name);
    if (auto* found = static_cast<esiGroup*>(esiHashGet(cache->groups, name, hash))) return found;
    ESI_DEBUG("ESI: esiGroupCreate: '%s'", name);
    esiGroup* group = new (std::nothrow) esiGroup;
    if (!group) return nullptr;
    // Copying the name can throw although the allocation above does not; the exception is turned
    // into the null result.
    try {
        group->name = name;
    } catch (const std::bad_alloc&) {
        delete group;
        return nullptr;
    }
    group->hash = hash;
    group->cache = cache;
    group->members = esiListCreate(nullptr, nullptr);
    if (group->members) esiHashPut(cache->groups, group->name.c_str(), hash, group);
    // esiHashPut returns the previous value and so cannot report a failure; reading the entry back
    // shows whether the group really got in.
    if (!group->members || esiHashGet(cache->groups, group->name.c_str(), hash) != group) {
        esiListDestroy(group->members);
        delete group;
        return nullptr;
    }
    return group;
}

// Runs the callbacks and fills the element without touching shared state, so it needs no lock.
// Without a size callback an element counts as 0 bytes and never presses on the limit. No
// reference is taken yet.
esiCacheEle* eleCreate(esiCache* cache, void* object) {
    const char* key = cache->key(object);
    if (!key) return nullptr;
    esiCacheEle* element = new (std::nothrow) esiCacheEle;
    if (!element) return nullptr;
    element->cache = cache;
    element->object = object;
    element->key = key;
    element->hash = esiHashCompute(key);
    element->size = cache->size ? cache->size(object) : 0;
    element->expiry = cache->expiry ? cache->expiry(object) : 0;
    ESI_DEBUG("ESI: esiCacheEleCreate: '%s'", key);
    return element;
}

void eleRemove(esiCacheEle* element);

// The debug line comes first because eleRemove may release the object, and the key with it. The
// element's pointer is dead afterwards, also for callers walking a list.
void eleDestroy(esiCacheEle* element) {
    ESI_DEBUG("ESI: esiCacheEleDestroy: '%s': %x", element->key,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(element)));
    eleRemove(element);
    delete element;
}

// Works as far as memory allows: on a failure the element stays cached with the groups it has
// joined so far. A name listed twice gives two memberships and two counts, which eleRemove undoes
// one by one.
void eleJoinGroups(esiCache* cache, esiCacheEle* element) {
    if (!cache->dependencies) return;
    esiList* refs = cache->dependencies(element->object);
    for (esiListEle* at = esiListGetHead(refs); at; at = esiListGetNext(at)) {
        const auto* ref = static_cast<const esiGroupRef*>(esiListGetObj(at));
        if (!ref || !ref->name) continue;
        esiGroup* group = groupFindOrCreate(cache, ref->name);
        if (!group) return;  // the remaining dependencies are skipped
        esiListEle* member = esiListAddTail(group->members, element);
        if (!member) {
            // A count of 0 means that the group was just created for this element and would
            // otherwise stay in the table empty.
            if (group->refCount < 1) groupDestroy(group);
            return;
        }
        ESI_DEBUG("ESI: esiGroupAddMember: adding '%s' to '%s'", element->key, ref->name);
        // Counted before push_back, so that the handler below can undo the step with an ordinary
        // groupDrop.
        ++group->refCount;
        try {
            element->memberships.push_back({group, member});
        } catch (const std::bad_alloc&) {
            esiListRemove(group->members, member);
            groupDrop(group);
            return;
        }
    }
}

// Under the lock.  -1 when the element could not be entered in the table.
int eleAdd(esiCache* cache, esiCacheEle* element) {
    if (element->added) return 0;
    ESI_DEBUG("ESI: esiCacheEleAdd: adding '%s'", element->key);
    ESI_DEBUG("ESI: esiCacheEleAddToObjHT: adding '%s'", element->key);
    auto* replaced = static_cast<esiCacheEle*>(esiHashPut(cache->objects, element->key, element->hash, element));
    // Nothing has been counted or referenced at this point, so a failure leaves nothing to undo
    // but the element itself, which the caller deletes.
    if (esiHashGet(cache->objects, element->key, element->hash) != element) return -1;
    // Must come before the replaced element is destroyed: when the same object is stored again,
    // its count would otherwise drop first and could reach zero.
    cache->addRef(element->object);
    element->added = true;
    element->inTable = true;
    cache->curSize.fetch_add(element->size, std::memory_order_relaxed);
    if (replaced) {
        ESI_DEBUG("ESI: esiCacheEleAddToObjHT: replacing '%s'", element->key);
        replaced->inTable = false;  // its table entry now belongs to the new element
        eleDestroy(replaced);
    }
    if (element->expiry != 0) {
        element->expirationEle = esiListInsert(cache->expirationChain, element);
        ESI_DEBUG("ESI: esiCacheEleAddToExpirationChain: adding '%s'; expirationEle = '%x'", element->key,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(element->expirationEle)));
    }
    // Comes after the replaced element has left its groups, so a group that only the old element
    // belonged to is destroyed and created anew here.
    eleJoinGroups(cache, element);
    if (cache->setBackRef) cache->setBackRef(element->object, element);
    return 0;
}

// Undoes eleAdd step by step and does nothing for an element that was never added, so the
// reference is dropped exactly once. The element itself is not freed.
void eleRemove(esiCacheEle* element) {
    if (!element->added) return;
    esiCache* cache = element->cache;
    cache->curSize.fetch_sub(element->size, std::memory_order_relaxed);
    // A replaced element skips this, or it would wipe the entry that now leads to its successor.
    if (element->inTable) {
        esiHashPut(cache->objects, element->key, element->hash, nullptr);
        element->inTable = false;
    }
    if (element->expirationEle) {
        esiListRemove(cache->expirationChain, element->expirationEle);
        element->expirationEle = nullptr;
    }
    // The member entry goes before groupDrop, which may free the group and its list. The
    // memberships are cleared afterwards because they may point to freed groups.
    for (const Membership& membership : element->memberships) {
        esiListRemove(membership.group->members, membership.memberEle);
        groupDrop(membership.group);
    }
    element->memberships.clear();
    element->added = false;
    // Last, since dropping the reference may free the object and with it the key used above.
    cache->dropRef(element->object);
}

// The chain is ordered by expiry, so the first element still alive ends the search. An expiry
// equal to now counts as expired: at 100, elements with 90 and 100 go and one with 101 stays.
void removeExpired(esiCache* cache) {
    const int64_t now = esiGetCurTime();
    while (esiListEle* head = esiListGetHead(cache->expirationChain)) {
        auto* element = static_cast<esiCacheEle*>(esiListGetObj(head));
        if (element->expiry > now) break;
        ESI_DEBUG("ESI: esiCacheRemoveExpiredObjs: '%s' expired", element->key);
        count(cache->counters.expires);
        eleDestroy(element);
    }
}

// Under the lock: room for `size` more bytes by evicting the elements that
// expire first.  False when the limit cannot be met; nothing is then evicted
// beyond what had to go.
bool makeRoom(esiCache* cache, const esiCacheEle* element) {
    const int32_t limit = cache->maxSize.load(std::memory_order_relaxed);
    // A limit of zero or less means no limit.
    if (limit <= 0) return true;
    // Tested before any eviction, so an object that can never fit does not empty the cache for
    // nothing.
    if (element->size > limit) {
        ESI_DEBUG("ESI: esiCacheStoreObj: object '%s' too big for cache: %d > %d", element->key, element->size, limit);
        return false;
    }
    // With limit 100, 90 in use and 30 wanted, evicting 15 leaves 75 + 30 = 105, still too much;
    // evicting 10 more gives 95 and the loop ends. The size falls inside eleDestroy. Evictions
    // already made stand even if the chain then runs out.
    while (cache->curSize.load(std::memory_order_relaxed) + element->size > limit) {
        esiListEle* head = esiListGetHead(cache->expirationChain);
        // Elements that never expire are not on the chain and cannot be
        // evicted: refuse rather than loop for ever.
        if (!head) return false;
        auto* victim = static_cast<esiCacheEle*>(esiListGetObj(head));
        ESI_DEBUG("ESI: esiCacheStoreObj: evicting '%s'", victim->key);
        count(cache->counters.evicts);
        eleDestroy(victim);
    }
    return true;
}

// Each eleDestroy clears the entry the iterator has just returned, so the iterator has to tolerate
// that removal.
void destroyAllElements(esiCache* cache) {
    esiHashIterator iterator;
    esiHashIteratorStart(cache->objects, &iterator);
    while (esiHashNext(&iterator)) eleDestroy(static_cast<esiCacheEle*>(esiHashThisVal(&iterator)));
}

// Run only after destroyAllElements: groupDestroy does not look at refCount, and elements still
// alive would keep memberships in freed groups.
void destroyAllGroups(esiCache* cache) {
    esiHashIterator iterator;
    esiHashIteratorStart(cache->groups, &iterator);
    while (esiHashNext(&iterator)) groupDestroy(static_cast<esiGroup*>(esiHashThisVal(&iterator)));
}

}  // namespace

// A reference is only a name; the group is looked up or created when an element with this
// dependency is stored. Null comes back for a null name or when memory runs out, with nothing left
// allocated.
esiGroupRef* esiGroupRefCreate(const char* name) {
    if (!name) return nullptr;
    ESI_DEBUG("ESI: esiGroupRefCreate: create ref to '%s'", name);
    auto* ref = static_cast<esiGroupRef*>(esiMalloc(sizeof(esiGroupRef)));
    if (!ref) return nullptr;
    ref->name = esiStrDup(name);
    if (!ref->name) {
        esiFree(ref);
        return nullptr;
    }
    return ref;
}

void esiGroupRefDestroy(void* ref) {
    if (!ref) return;
    esiFree(static_cast<esiGroupRef*>(ref)->name);
    esiFree(ref);
}

esiCache* esiCacheCreate(const char* name, esiCacheKeyFunc key, esiCacheSizeFunc size,
                         esiCacheDependenciesFunc dependencies, esiCacheExpiryFunc expiry, esiCacheRefFunc addRef,
                         esiCacheRefFunc dropRef, esiCacheGetBackRefFunc getBackRef, esiCacheSetBackRefFunc setBackRef,
                         int32_t sizeLimit) {
    // These three are called without a test later on, so a cache cannot exist without them.
    if (!key || !addRef || !dropRef) return nullptr;
    esiCache* cache = new (std::nothrow) esiCache;
    if (!cache) return nullptr;
    cache->name = name;
    cache->lock = esiLockCreate(name);
    cache->objects = esiHashTableCreate(nullptr);
    cache->groups = esiHashTableCreate(nullptr);
    cache->expirationChain = esiListCreate(esiCacheEleExpirationComparer, nullptr);
    // esiCacheDestroy copes with a half-built cache: it skips the invalidation when a part is
    // missing, so the callbacks, not yet set here, are not called.
    if (!cache->lock || !cache->objects || !cache->groups || !cache->expirationChain) {
        esiCacheDestroy(cache);
        return nullptr;
    }
    cache->key = key;
    cache->size = size;
    cache->dependencies = dependencies;
    cache->expiry = expiry;
    cache->addRef = addRef;
    cache->dropRef = dropRef;
    cache->getBackRef = getBackRef;
    cache->setBackRef = setBackRef;
    cache->maxSize.store(sizeLimit);
    return cache;
}

// The lock is destroyed too, so no other thread may still be using the cache. Objects callers have
// obtained must be released before this, as esiCacheReleaseObj needs the cache.
void esiCacheDestroy(esiCache* cache) {
    if (!cache) return;
    if (cache->objects && cache->groups && cache->expirationChain && cache->lock) esiCacheInvalidate(cache);
    esiListDestroy(cache->expirationChain);
    esiHashTableDestroy(cache->groups);
    esiHashTableDestroy(cache->objects);
    if (cache->lock) esiLockDestroy(cache->lock);
    delete cache;
}

// Expired elements are removed before the lookup, so one that is due counts as a miss. The caller
// owns a reference to the result and must hand it back with esiCacheReleaseObj.
void* esiCacheObtainObj(esiCache* cache, const char* key) {
    if (!cache || !key) return nullptr;
    const uint32_t hash = esiHashCompute(key);
    if (cache->expiry) esiUpdateCurTime();
    EsiLockGuard guard(cache->lock, "cacheObtainObj");
    if (cache->expiry) removeExpired(cache);
    auto* element = static_cast<esiCacheEle*>(esiHashGet(cache->objects, key, hash));
    if (!element) {
        count(cache->counters.misses);
        return nullptr;
    }
    // Taken under the lock: otherwise another thread could evict the element between lookup and
    // addRef and drop the last reference.
    cache->addRef(element->object);
    count(cache->counters.hits);
    return element->object;
}

// The object may have left the cache since it was obtained; only its count matters here. The lock
// is taken because addRef and dropRef are called only under it in this code.
void esiCacheReleaseObj(esiCache* cache, void* object) {
    if (!cache || !object) return;
    EsiLockGuard guard(cache->lock, "cacheReleaseObj");
    cache->dropRef(object);
}

// Returns 0 when stored and -1 otherwise. The cache takes its own reference and leaves the
// caller's alone, so the caller still has to drop its own in both cases.
int esiCacheStoreObj(esiCache* cache, void* object) {
    if (!cache || !object) return -1;
    esiCacheEle* element = eleCreate(cache, object);
    if (!element) return -1;
    int rc = -1;
    {
        EsiLockGuard guard(cache->lock, "cacheStoreObj");
        if (makeRoom(cache, element)) rc = eleAdd(cache, element);
    }
    // A plain delete is enough: an element that was not added has no links and no reference to
    // give back.
    if (rc != 0) delete element;
    return rc;
}

void esiCacheInvalidate(esiCache* cache) {
    if (!cache) return;
    EsiLockGuard guard(cache->lock, "cacheInvalidateAll");
    destroyAllElements(cache);
    destroyAllGroups(cache);
    esiListClean(cache->expirationChain);
    cache->curSize.store(0, std::memory_order_relaxed);
}

void esiCacheInvalidateGroup(esiCache* cache, const char* id) {
    if (!cache || !id) return;
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: invalidating '%s' ...", id);
    {
        EsiLockGuard guard(cache->lock, "cacheInvalidateId");
        count(cache->counters.invReqs);
        auto* group = static_cast<esiGroup*>(esiHashGet(cache->groups, id, esiHashCompute(id)));
        if (!group) {
            ESI_DEBUG("ESI: esiCacheInvalidateGroup: '%s' not found", id);
            count(cache->counters.invMisses);
        } else {
            // With two members the count goes from 2 to 3, falls to 1 as they leave, and groupDrop
            // then destroys the group. Without the extra one the last member would free the list
            // this loop is reading.
            ++group->refCount;  // the group outlives its members leaving
            while (esiListEle* first = esiListGetHead(group->members)) {
                eleDestroy(static_cast<esiCacheEle*>(esiListGetObj(first)));
                count(cache->counters.invEles);
            }
            groupDrop(group);
        }
    }
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: done invalidating '%s'", id);
}

// Visits the elements on the expiration chain, earliest expiry first, so those that never expire
// are not seen. The callback runs with the lock held and delays other users of the cache.
void esiCacheScan(esiCache* cache, esiCacheScanFunc callback, void* argument) {
    if (!cache || !callback) return;
    ESI_DEBUG("ESI: esiCacheScan: beginning scan ...");
    {
        EsiLockGuard guard(cache->lock, "cacheScan");
        esiListEle* at = esiListGetHead(cache->expirationChain);
        while (at) {
            // Read before the callback's verdict is carried out, because eleDestroy takes the
            // current entry off the chain.
            esiListEle* next = esiListGetNext(at);
            auto* element = static_cast<esiCacheEle*>(esiListGetObj(at));
            const int verdict = callback(element->object, argument);
            if (verdict & ESI_SCAN_REMOVE) eleDestroy(element);
            // The two bits are independent: an element can be removed and the scan ended by the
            // same verdict.
            if (!(verdict & ESI_SCAN_CONTINUE)) break;
            at = next;
        }
    }
    ESI_DEBUG("ESI: esiCacheScan: completed scan");
}

// Evicts nothing by itself; a lower limit takes effect at the next store, in makeRoom.
void esiCacheSetMaxSize(esiCache* cache, int32_t bytes) {
    if (cache) cache->maxSize.store(bytes, std::memory_order_relaxed);
}
int32_t esiCacheGetMaxSize(const esiCache* cache) { return cache ? cache->maxSize.load(std::memory_order_relaxed) : 0; }
int64_t esiCacheGetCurSize(const esiCache* cache) { return cache ? cache->curSize.load(std::memory_order_relaxed) : 0; }

#define ESI_CACHE_COUNTER_GETTER(function, field)                                 \
    uint64_t function(const esiCache* cache) {                                    \
        return cache ? cache->counters.field.load(std::memory_order_relaxed) : 0; \
    }
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumHits, hits)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumMisses, misses)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumExpires, expires)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumEvicts, evicts)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumInvReqs, invReqs)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumInvEles, invEles)
ESI_CACHE_COUNTER_GETTER(esiCacheGetNumInvMisses, invMisses)
#undef ESI_CACHE_COUNTER_GETTER

void esiCacheResetCounters(esiCache* cache) {
    if (!cache) return;
    for (auto* counter :
         {&cache->counters.hits, &cache->counters.misses, &cache->counters.expires, &cache->counters.evicts,
          &cache->counters.invReqs, &cache->counters.invEles, &cache->counters.invMisses})
        counter->store(0, std::memory_order_relaxed);
}

// Elements that are due but not yet removed are still counted, since nothing is expired here.
int esiCacheGetCount(esiCache* cache) {
    if (!cache) return 0;
    EsiLockGuard guard(cache->lock, "cacheCount");
    return esiHashGetCount(cache->objects);
}

int esiCacheGetGroupCount(esiCache* cache) {
    if (!cache) return 0;
    EsiLockGuard guard(cache->lock, "cacheCount");
    return esiHashGetCount(cache->groups);
}

// Compares instead of subtracting: a difference of 3000000000 does not fit a 32-bit int and could
// come out negative, which would break the chain's order.
int esiCacheEleExpirationComparer(const void* a, const void* b) {
    const int64_t ea = static_cast<const esiCacheEle*>(a)->expiry;
    const int64_t eb = static_cast<const esiCacheEle*>(b)->expiry;
    return ea < eb ? -1 : (ea > eb ? 1 : 0);
}
