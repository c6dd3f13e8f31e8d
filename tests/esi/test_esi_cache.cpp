// The generic cache: lookups, expiry, the size limit, replacement,
// dependency groups, scans and counters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "esiCache.h"
#include "esi_fake_core.h"
#include "esi_test_objects.h"
#include "readable_name.h"

namespace {

// Drives the cache through its C-style calls, using test objects whose size, expiry time and group
// ids are chosen per test and whose reference count can be read back. A typical test makes a cache
// with a given size limit, stores objects from the fixture, then checks lookups, reference counts
// and counters. The fixture owns the objects' memory and the cache only holds references, so a
// count back at 0 shows that the cache has let go of an object. The cache pointer is shared by the
// helpers, so a test must set it before it calls store() or cached().
class EsiCacheTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the objects and the core still exist
    // while the cache is torn down. The pointer is still null here after a test that made no
    // cache.
    void TearDown() override { esiCacheDestroy(cache); }
    // Makes an object without storing it. The vector keeps ownership, and since each object has
    // its own heap allocation, the returned pointer stays valid when later calls make the vector
    // grow.
    TestObject* object(const std::string& key, int32_t size, int64_t expiry, const std::vector<std::string>& ids = {}) {
        objects.push_back(std::make_unique<TestObject>(key, size, expiry, ids));
        return objects.back().get();
    }
    // A failed ASSERT leaves only this helper, and the test goes on. Tests that expect a refusal
    // call esiCacheStoreObj themselves and compare with -1.
    void store(TestObject* o) { ASSERT_EQ(esiCacheStoreObj(cache, o), 0) << o->key; }
    // Gives the obtained reference back at once, so the object's count is the same before and
    // after. The lookup still adds to the hit or miss counter, which matters to tests that check
    // those.
    bool cached(const std::string& key) {
        void* found = esiCacheObtainObj(cache, key.c_str());
        if (found) esiCacheReleaseObj(cache, found);
        return found != nullptr;
    }

    FakeEsiCore core;
    esiCache* cache = nullptr;
    // Declared after the cache so that they outlive it.
    std::vector<std::unique_ptr<TestObject>> objects;
};

// The count shows who holds the object: 1 for the cache after the store, 2 while the caller also
// has it, 1 again after the release. The failed lookup of "b" supplies the single miss.
TEST_F(EsiCacheTest, ObtainAddsAReferenceAndCountsHitsAndMisses) {
    cache = makeTestCache(0);
    TestObject* a = object("a", 10, farFuture());
    store(a);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->backRef != nullptr, true);
    void* found = esiCacheObtainObj(cache, "a");
    EXPECT_EQ(found, a);
    EXPECT_EQ(a->refs, 2);
    esiCacheReleaseObj(cache, found);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(esiCacheObtainObj(cache, "b"), nullptr);
    EXPECT_EQ(esiCacheGetNumHits(cache), 1u);
    EXPECT_EQ(esiCacheGetNumMisses(cache), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache), 10);
    esiCacheResetCounters(cache);
    EXPECT_EQ(esiCacheGetNumHits(cache), 0u);
    EXPECT_EQ(esiCacheGetNumMisses(cache), 0u);
}

// A past expiry time does not make the store fail. Once the lookup has missed, the object has also
// been released and its 5 units taken off the size, leaving the 5 of "fresh".
TEST_F(EsiCacheTest, ExpiredObjectsLeaveOnTheNextLookup) {
    cache = makeTestCache(0);
    TestObject* old = object("old", 5, longAgo());
    TestObject* fresh = object("fresh", 5, farFuture());
    store(old);
    store(fresh);
    EXPECT_FALSE(cached("old"));
    EXPECT_TRUE(cached("fresh"));
    EXPECT_EQ(old->refs, 0);
    EXPECT_EQ(esiCacheGetNumExpires(cache), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache), 5);
    EXPECT_TRUE(FakeEsiCore::logged("ESI: esiCacheRemoveExpiredObjs: 'old' expired"));
}

// The false argument makes a cache without the expiry function, so an object with the same past
// time as in the test above is still found.
TEST_F(EsiCacheTest, WithoutAnExpiryFunctionNothingExpires) {
    cache = makeTestCache(0, false);
    store(object("old", 5, longAgo()));
    EXPECT_TRUE(cached("old"));
    EXPECT_EQ(esiCacheGetNumExpires(cache), 0u);
}

// The replaced object must give up both its reference and its size: 10 + 30 - 10 leaves 30, and
// the count stays at 1.
TEST_F(EsiCacheTest, StoreUnderACachedKeyReplacesTheOldObject) {
    cache = makeTestCache(0);
    TestObject* first = object("k", 10, farFuture());
    TestObject* second = object("k", 30, farFuture());
    store(first);
    store(second);
    EXPECT_EQ(first->refs, 0);
    EXPECT_EQ(second->refs, 1);
    void* found = esiCacheObtainObj(cache, "k");
    EXPECT_EQ(found, second);
    esiCacheReleaseObj(cache, found);
    EXPECT_EQ(esiCacheGetCurSize(cache), 30);
    EXPECT_EQ(esiCacheGetCount(cache), 1);
}

// Old and new object are the same here, so replacing must neither drop the last reference nor
// leave a second one. Invalidating "g" afterwards proves that the group still knows the object.
TEST_F(EsiCacheTest, StoringTheSameObjectTwiceKeepsItCachedWithItsGroups) {
    cache = makeTestCache(0);
    TestObject* a = object("a", 10, farFuture(), {"g"});
    store(a);
    store(a);
    EXPECT_EQ(a->refs, 1);
    EXPECT_TRUE(cached("a"));
    EXPECT_EQ(esiCacheGetGroupCount(cache), 1);
    esiCacheInvalidateGroup(cache, "g");
    EXPECT_FALSE(cached("a"));
    EXPECT_EQ(a->refs, 0);
}

// Two objects take 800 of 1000, and a third would make 1200, so one has to go. "early" was stored
// after "late" but has the nearer expiry time, which shows that expiry and not age in the cache
// picks the victim.
TEST_F(EsiCacheTest, TheThirdStoreEvictsTheObjectThatExpiresFirst) {
    cache = makeTestCache(1000);
    TestObject* late = object("late", 400, farFuture(50));
    TestObject* early = object("early", 400, farFuture(10));
    TestObject* third = object("third", 400, farFuture(100));
    store(late);
    store(early);
    store(third);
    EXPECT_FALSE(cached("early"));
    EXPECT_TRUE(cached("late"));
    EXPECT_TRUE(cached("third"));
    EXPECT_EQ(early->refs, 0);
    EXPECT_EQ(esiCacheGetNumEvicts(cache), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache), 800);
}

// 1001 exceeds the limit even for an empty cache, so evicting "small" would gain nothing. The
// refused object ends with no reference held by the cache.
TEST_F(EsiCacheTest, AnObjectLargerThanTheLimitIsRefusedAndNothingEvicted) {
    cache = makeTestCache(1000);
    store(object("small", 400, farFuture()));
    TestObject* big = object("big", 1001, farFuture());
    EXPECT_EQ(esiCacheStoreObj(cache, big), -1);
    EXPECT_EQ(big->refs, 0);
    EXPECT_TRUE(cached("small"));
    EXPECT_EQ(esiCacheGetNumEvicts(cache), 0u);
    EXPECT_EQ(esiCacheGetCurSize(cache), 400);
}

// An expiry of 0 means never. 800 + 400 is over 1000 and the only stored object cannot be evicted,
// so the store fails and the caller's object is left unreferenced.
TEST_F(EsiCacheTest, ObjectsThatNeverExpireCannotBeEvictedSoAFullCacheRefusesTheStore) {
    cache = makeTestCache(1000);
    store(object("forever", 800, 0));
    TestObject* next = object("next", 400, farFuture());
    EXPECT_EQ(esiCacheStoreObj(cache, next), -1);
    EXPECT_TRUE(cached("forever"));
    EXPECT_EQ(next->refs, 0);
}

// The scan visits objects in expiry order, so with one shared time the result shows where an equal
// key is inserted: behind those already there.
TEST_F(EsiCacheTest, EqualExpiryTimesKeepTheirStoringOrderOnTheChain) {
    cache = makeTestCache(0);
    const int64_t when = farFuture();
    for (const char* key : {"one", "two", "three"}) store(object(key, 1, when));
    std::vector<std::string> order;
    esiCacheScan(
        cache,
        [](void* o, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(test_objects::of(o)->key);
            return int{ESI_SCAN_CONTINUE};
        },
        &order);
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
}

// The verdict is a pair of bits returned by the scan callback: 1 removes the element and 2 goes on
// to the next. So 3 removes all three stored elements, and 0 keeps the first and stops. The other
// two numbers are the expected results for three elements.
struct ScanCase {
    const char* label;
    int verdict;
    int removed;
    int visited;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.label; }

class EsiCacheScanTest : public EsiCacheTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(EsiCacheScanTest, CallbackBitsSayRemoveAndGoOn) {
    cache = makeTestCache(0);
    // The growing expiry times make k0 the first element visited, which the last check of this
    // test relies on.
    for (int i = 0; i < 3; ++i) store(object("k" + std::to_string(i), 1, farFuture(i)));
    struct Scan {
        int verdict;
        int visited = 0;
    } scan{GetParam().verdict};
    esiCacheScan(
        cache,
        [](void*, void* arg) {
            auto* s = static_cast<Scan*>(arg);
            ++s->visited;
            return s->verdict;
        },
        &scan);
    EXPECT_EQ(scan.visited, GetParam().visited);
    EXPECT_EQ(esiCacheGetCount(cache), 3 - GetParam().removed);
    // Whenever a verdict removes something, k0 is among the removed, because the scan starts with
    // it.
    EXPECT_EQ(cached("k0"), GetParam().removed == 0);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, EsiCacheScanTest,
                         ::testing::Values(ScanCase{"remove first and stop", 1, 1, 1},
                                           ScanCase{"remove every element", 3, 3, 3},
                                           ScanCase{"keep every element", 2, 0, 3},
                                           ScanCase{"keep first and stop", 0, 0, 1}),
                         ReadableName());

// The groups are "shared", "a-only" and "other". One call counts as one request, however many
// objects it removes, and here it removes three. Object d is in none of a's groups and keeps its
// reference.
TEST_F(EsiCacheTest, InvalidatingASharedIdRemovesEveryDependentAndTheGroup) {
    cache = makeTestCache(0);
    store(object("a", 1, farFuture(), {"shared", "a-only"}));
    store(object("b", 1, farFuture(), {"shared"}));
    store(object("c", 1, farFuture(), {"shared"}));
    store(object("d", 1, farFuture(), {"other"}));
    EXPECT_EQ(esiCacheGetGroupCount(cache), 3);
    esiCacheInvalidateGroup(cache, "shared");
    for (const char* key : {"a", "b", "c"}) EXPECT_FALSE(cached(key)) << key;
    EXPECT_TRUE(cached("d"));
    EXPECT_EQ(esiCacheGetNumInvReqs(cache), 1u);
    EXPECT_EQ(esiCacheGetNumInvEles(cache), 3u);
    EXPECT_EQ(esiCacheGetNumInvMisses(cache), 0u);
    // "a-only" lost its last member with a.
    EXPECT_EQ(esiCacheGetGroupCount(cache), 1);
    for (auto& o : objects) EXPECT_EQ(o->refs, o->key == "d" ? 1 : 0) << o->key;
}

// A request is counted even when no group has the id, and the miss counter tells it apart from one
// that removed something.
TEST_F(EsiCacheTest, InvalidatingAnUnknownIdCountsARequestAndAMiss) {
    cache = makeTestCache(0);
    store(object("a", 1, farFuture(), {"g"}));
    esiCacheInvalidateGroup(cache, "nobody");
    EXPECT_TRUE(cached("a"));
    EXPECT_EQ(esiCacheGetNumInvReqs(cache), 1u);
    EXPECT_EQ(esiCacheGetNumInvMisses(cache), 1u);
    EXPECT_EQ(esiCacheGetNumInvEles(cache), 0u);
}

// Object b never expires and has no group, so neither expiry nor a group invalidation would remove
// it, yet it must go too. The one hit comes from the cached("a") call before the invalidation.
TEST_F(EsiCacheTest, InvalidateEmptiesEverythingButKeepsTheCounters) {
    cache = makeTestCache(0);
    store(object("a", 10, farFuture(), {"g"}));
    store(object("b", 10, 0));
    EXPECT_TRUE(cached("a"));
    esiCacheInvalidate(cache);
    EXPECT_EQ(esiCacheGetCount(cache), 0);
    EXPECT_EQ(esiCacheGetGroupCount(cache), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache), 0);
    EXPECT_EQ(esiCacheGetNumHits(cache), 1u);
    for (auto& o : objects) EXPECT_EQ(o->refs, 0);
    // Usable again afterwards.
    store(object("c", 10, farFuture(), {"g"}));
    EXPECT_TRUE(cached("c"));
}

// A null cache gives a miss, a failed store or a zero counter instead of a crash.
TEST_F(EsiCacheTest, NullCacheOperationsDoNothing) {
    esiCacheInvalidate(nullptr);
    esiCacheInvalidateGroup(nullptr, "x");
    esiCacheScan(
        nullptr, [](void*, void*) { return 0; }, nullptr);
    EXPECT_EQ(esiCacheObtainObj(nullptr, "x"), nullptr);
    EXPECT_EQ(esiCacheStoreObj(nullptr, nullptr), -1);
    EXPECT_EQ(esiCacheGetNumHits(nullptr), 0u);
}

}  // namespace
