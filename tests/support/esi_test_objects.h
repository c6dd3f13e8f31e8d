// Objects for the cache's tests: a key, a size, an expiry time, dependency
// ids and a reference count that tells when the cache let go.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "esiCache.h"
#include "esiList.h"

struct TestObject {
    std::string key;
    int32_t size = 0;
    int64_t expiry = 0;
    esiList* dependencies = nullptr;
    int refs = 0;  // changed only under the cache's lock, or by one thread
    esiCacheEle* backRef = nullptr;

    TestObject(std::string k, int32_t s, int64_t e, const std::vector<std::string>& ids = {})
        : key(std::move(k)), size(s), expiry(e) {
        dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
        for (const std::string& id : ids) esiListAddTail(dependencies, esiGroupRefCreate(id.c_str()));
    }
    ~TestObject() { esiListDestroy(dependencies); }
    TestObject(const TestObject&) = delete;
    TestObject& operator=(const TestObject&) = delete;
};

namespace test_objects {
inline TestObject* of(void* object) { return static_cast<TestObject*>(object); }
inline const char* key(void* o) { return of(o)->key.c_str(); }
inline int32_t size(void* o) { return of(o)->size; }
inline esiList* dependencies(void* o) { return of(o)->dependencies; }
inline int64_t expiry(void* o) { return of(o)->expiry; }
inline void addRef(void* o) { ++of(o)->refs; }
inline void dropRef(void* o) { --of(o)->refs; }
inline esiCacheEle* getBackRef(void* o) { return of(o)->backRef; }
inline void setBackRef(void* o, esiCacheEle* e) { of(o)->backRef = e; }
}  // namespace test_objects

// A cache of TestObjects; with expiry it consults the clock on lookups.
inline esiCache* makeTestCache(int32_t sizeLimit, bool withExpiry = true) {
    using namespace test_objects;
    return esiCacheCreate("testCache", key, size, dependencies, withExpiry ? expiry : nullptr, addRef, dropRef,
                          getBackRef, setBackRef, sizeLimit);
}

// Expiry times far from now either way, so that no test depends on timing.
inline int64_t farFuture(int offset = 0) { return static_cast<int64_t>(std::time(nullptr)) + 100000 + offset; }
inline int64_t longAgo() { return static_cast<int64_t>(std::time(nullptr)) - 100000; }
