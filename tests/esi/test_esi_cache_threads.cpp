// The cache under its lock: request threads store, obtain and release while
// a monitor-like thread invalidates by id, scans and reads the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esiCache.h"
#include "esiControl.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esi_fake_core.h"
#include "esi_test_objects.h"

namespace {

// Runs the cache, the shared responses and the rules from several threads at once, with a further
// thread invalidating what the request threads use. The interleaving differs from run to run, so
// the checks are on what must hold for any of them: references are balanced, hits match successful
// lookups and the size stays within its limit. Final totals are read only after the threads are
// joined, when nothing changes them any more.
constexpr int requestThreads = 4;
// Passes per request thread, so 12000 over the four threads. The rules test uses a tenth of it,
// 300 per thread.
constexpr int rounds = 3000;
constexpr int keysPerThread = 8;

TEST(EsiCacheThreads, ConcurrentStoreLookupAndInvalidationKeepCountsConsistent) {
    FakeEsiCore core(1);
    // Room for 64 objects of size 100. The test has only 32 objects, so the limit is not reached
    // and objects leave by replacement or invalidation.
    esiCache* cache = makeTestCache(64 * 100);
    std::vector<std::unique_ptr<TestObject>> objects;
    // Every thread gets its own object for each of the same 8 keys. The threads thus keep
    // replacing one another's entries, while no two of them store the same object.
    for (int t = 0; t < requestThreads; ++t)
        for (int k = 0; k < keysPerThread; ++k)
            objects.push_back(std::make_unique<TestObject>("key" + std::to_string(k), 100, farFuture(k + t),
                                                           std::vector<std::string>{"group" + std::to_string(k % 3)}));
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < requestThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Picks from this thread's own block of objects: thread 2 in round 11 takes index
                // 2 * 8 + 3 = 19, which has the key "key3".
                TestObject* mine = objects[static_cast<size_t>(t * keysPerThread + i % keysPerThread)].get();
                esiCacheStoreObj(cache, mine);
                // 7 and 8 share no factor, so the lookups go through all 8 keys, but in another
                // order than the stores: round 1 stores key1 and looks up key7.
                if (void* hit = esiCacheObtainObj(cache, ("key" + std::to_string((i * 7) % keysPerThread)).c_str())) {
                    // The object stays alive while we hold our reference.
                    EXPECT_FALSE(test_objects::of(hit)->key.empty());
                    // Relaxed order is enough, since the total is checked after join(), which
                    // makes the threads' additions visible.
                    found.fetch_add(1, std::memory_order_relaxed);
                    esiCacheReleaseObj(cache, hit);
                }
            }
        });
    }
    std::thread monitor([&] {
        int i = 0;
        while (!done.load()) {
            esiCacheInvalidateGroup(cache, ("group" + std::to_string(i++ % 3)).c_str());
            esiCacheScan(
                cache, [](void*, void*) { return int{ESI_SCAN_CONTINUE}; }, nullptr);
            (void)esiCacheGetNumHits(cache);
            (void)esiCacheGetCurSize(cache);
            // The counter was already raised in the group call above, so the whole cache is first
            // emptied on the 50th pass.
            if (i % 50 == 0) esiCacheInvalidate(cache);
        }
    });
    // The monitor loops until the flag is set, so the request threads are joined first, then the
    // flag is set, and only then can the monitor be joined.
    for (auto& thread : threads) thread.join();
    done = true;
    monitor.join();

    EXPECT_GT(found.load(), 0);
    // The monitor never looks up a key, and the invalidations leave the counters alone, so the
    // cache must have counted exactly the lookups that returned an object.
    EXPECT_EQ(esiCacheGetNumHits(cache), static_cast<uint64_t>(found.load()));
    EXPECT_LE(esiCacheGetCurSize(cache), 64 * 100);
    // Takes away the cache's own references. Any count above 0 after this is a reference that was
    // taken and not given back.
    esiCacheInvalidate(cache);
    EXPECT_EQ(esiCacheGetCurSize(cache), 0);
    for (const auto& o : objects) EXPECT_EQ(o->refs, 0) << o->key;
    esiCacheDestroy(cache);
}

TEST(EsiCacheThreads, SharedResponsesAreReadByManyRequestsAndFreedByTheLast) {
    FakeEsiCore core(1);
    ASSERT_EQ(esiResponseInit(1 << 20, false, false), 0);
    // The response cache is shared by the whole process, so entries left by earlier tests are
    // removed first.
    esiResponseCacheInvalidate();
    esiResponse* response =
        esiResponseMake(esiControlCreate(nullptr, "content=\"ESI/1.0\", cacheid=\"URL\", depid=\"page\""), 0);
    ASSERT_NE(response, nullptr);
    // The text before the include is 3 + 1000 + 4 = 1007 bytes. The readers expect that as the
    // content length, and two elements: the text and the include.
    const std::string body = "<p>" + std::string(1000, 'x') + "</p><esi:include src=\"/f\"/>";
    ASSERT_EQ(esiResponseSetBody(response, body.data(), static_cast<int32_t>(body.size())), 0);
    ASSERT_EQ(esiResponseProcessBody(response), 0);
    ASSERT_EQ(esiResponseSetCacheId(response, "GET_http_/page"), 0);
    ASSERT_EQ(esiResponseCacheStore(response), 0);
    esiResponseRelease(response);  // the cache's reference remains

    std::atomic<int> hits{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < requestThreads; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                auto* shared = static_cast<esiResponse*>(esiCacheObtainObj(esiResponseGetCache(), "GET_http_/page"));
                // Nothing stores the response again after the invalidation, so from then on the
                // remaining rounds end here.
                if (!shared) continue;
                hits.fetch_add(1, std::memory_order_relaxed);
                EXPECT_EQ(esiResponseGetContentLength(shared), 1007);
                EXPECT_EQ(esiResponseGetElementCount(shared), 2);
                esiResponseRelease(shared);
            }
        });
    }
    // Invalidated while readers hold it: the last of them frees it.
    std::thread invalidator([&] {
        while (hits.load() == 0) std::this_thread::yield();
        // Waiting for the first hit keeps the entry from vanishing before any reader has seen it,
        // which would leave the hit count at 0. The id is the depid given in the control header.
        esiResponseCacheInvalidateGroup("page");
    });
    for (auto& reader : readers) reader.join();
    invalidator.join();
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(esiCacheGetCount(esiResponseGetCache()), 0);
}

TEST(EsiCacheThreads, RulesAreReplacedWhileOtherRequestsComputeIdsWithThem) {
    FakeEsiCore core(1);
    ASSERT_EQ(esiRulesInit(), 0);
    std::atomic<int> ids{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < requestThreads; ++t) {
        threads.emplace_back([&, t] {
            FakeCoreRequest browser;
            // All threads ask for the same URL and so work with the same rule, while their query
            // strings differ.
            browser.url = "/shared";
            browser.query = "id=" + std::to_string(t);
            esiRequest* request = esiRequestCreate(&browser);
            ASSERT_NE(request, nullptr);
            for (int i = 0; i < rounds / 10; ++i) {
                // Every third pass adds a rule, alternating between two texts, and the others use
                // whatever rule is there. Thread 1 adds "URL" at i = 2 and "(id)" at i = 5.
                char* id = (i + t) % 3 == 0 ? esiRulesAddAndGetCacheId(request, i % 2 ? "(id)" : "URL")
                                            : esiRulesGetCacheId(request);
                // There may be no id, for example when the reloader has just dropped the rules, so
                // only real ones are counted. The caller has to free the text.
                if (id) ids.fetch_add(1, std::memory_order_relaxed);
                esiFree(id);
            }
            esiRequestDestroy(request);
        });
    }
    std::thread reloader([] {
        for (int i = 0; i < 20; ++i) esiRulesCacheInvalidate();
    });
    for (auto& thread : threads) thread.join();
    reloader.join();
    EXPECT_GT(ids.load(), 0);
    // The rules are shared by the process, so they are dropped here to keep them from later tests.
    esiRulesCacheInvalidate();
}

}  // namespace
