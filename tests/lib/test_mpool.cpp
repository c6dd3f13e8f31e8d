/*
 * Checks a pool that serves allocations from a first block and chains further blocks behind it.
 * The tests read the block's own fields (remaining, capacity, nextFree, dataStart, next) to see
 * where each request landed, so they depend on the layout as well as on the returned pointers.
 * PoolPtr destroys the pool, and the tests free no single allocation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib_mpool.h"

namespace {

struct PoolDeleter {
    void operator()(MPool* pool) const { mpoolDestroy(pool); }
};
using PoolPtr = std::unique_ptr<MPool, PoolDeleter>;

// Counts the first block too, so a new pool gives 1.
int blockCount(const MPool* pool) {
    int n = 0;
    for (; pool; pool = pool->next) ++n;
    return n;
}

TEST(MPool, RoundsEveryRequestAndKeepsAlignment) {
    struct Case {
        int32_t size;
        int32_t consumed;
    };
    // Each size goes up to the next multiple of 8 strictly above it: 7 takes 8, but 8 takes 16 and
    // 100 takes 104.
    const Case cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 24}, {100, 104}};
    for (const Case& c : cases) {
        PoolPtr pool(mpoolCreate());
        char* p = static_cast<char*>(mpoolAlloc(pool.get(), c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, pool->dataStart);
        EXPECT_EQ(pool->remaining, MPOOL_BLOCK_SIZE - c.consumed) << "size " << c.size;
        EXPECT_EQ(pool->nextFree, pool->dataStart + (pool->capacity - pool->remaining));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
}

TEST(MPool, SuccessiveAllocationsAreDistinctAndSpaced) {
    PoolPtr pool(mpoolCreate());
    char* a = static_cast<char*>(mpoolAlloc(pool.get(), 8));
    char* b = static_cast<char*>(mpoolAlloc(pool.get(), 8));
    char* z1 = static_cast<char*>(mpoolAlloc(pool.get(), 0));
    char* z2 = static_cast<char*>(mpoolAlloc(pool.get(), 0));
    // A request of 8 uses 16 bytes, hence the distance; a request of 0 still uses 8, which keeps
    // z1 and z2 apart.
    EXPECT_EQ(b - a, 16);
    EXPECT_NE(z1, z2);
    // Objects of every type the plug-in keeps in a pool can live there.
    auto* numbers = static_cast<int64_t*>(mpoolAlloc(pool.get(), 3 * sizeof(int64_t)));
    auto* real = static_cast<double*>(mpoolAlloc(pool.get(), sizeof(double)));
    numbers[2] = INT64_MAX;
    *real = 1.5;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(numbers) % alignof(int64_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(real) % alignof(double), 0u);
}

TEST(MPool, FullFirstBlockGrowsByOneStandardBlock) {
    PoolPtr pool(mpoolCreate());
    // 16200 rounded bytes fill the first block exactly.
    for (int i = 0; i < MPOOL_BLOCK_SIZE / 8; ++i) ASSERT_NE(mpoolAlloc(pool.get(), 7), nullptr);
    EXPECT_EQ(pool->remaining, 0);
    EXPECT_EQ(blockCount(pool.get()), 1);
    // Nothing is left in the first block, so even one byte needs a second one.
    char* p = static_cast<char*>(mpoolAlloc(pool.get(), 1));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(blockCount(pool.get()), 2);
    EXPECT_EQ(pool->next->capacity, MPOOL_BLOCK_SIZE);
    EXPECT_EQ(p, pool->next->dataStart);
}

TEST(MPool, OversizedRequestGetsItsOwnBlockAndSmallOnesStillUseTheFirst) {
    PoolPtr pool(mpoolCreate());
    char* big = static_cast<char*>(mpoolAlloc(pool.get(), 20000));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0xAB, 20000);
    ASSERT_EQ(blockCount(pool.get()), 2);
    // 20000 rounds up to 20008, more than a standard block holds, so the new block is made to that
    // size.
    EXPECT_EQ(pool->next->capacity, 20008);
    // The first block was not touched, so the small request below starts at its very beginning.
    EXPECT_EQ(pool->remaining, MPOOL_BLOCK_SIZE);
    char* small = static_cast<char*>(mpoolAlloc(pool.get(), 100));
    EXPECT_EQ(small, pool->dataStart);
}

TEST(MPool, CallocStrdupAndBadSizes) {
    PoolPtr pool(mpoolCreate());
    auto* zeroed = static_cast<unsigned char*>(mpoolCalloc(pool.get(), 10, 30));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0);

    char* empty = mpoolStrdup(pool.get(), "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_STREQ(mpoolStrdup(pool.get(), "jsessionid"), "jsessionid");
    EXPECT_EQ(mpoolStrdup(pool.get(), nullptr), nullptr);

    // Sizes that would wrap the 32-bit bookkeeping fail and leave the pool usable.
    EXPECT_EQ(mpoolAlloc(pool.get(), -16), nullptr);
    // Rounding this up would pass the largest 32-bit signed value.
    EXPECT_EQ(mpoolAlloc(pool.get(), INT32_MAX), nullptr);
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for a valid empty request.
    EXPECT_EQ(mpoolCalloc(pool.get(), 65536, 65536), nullptr);
    EXPECT_EQ(mpoolCalloc(pool.get(), -1, 8), nullptr);
    EXPECT_NE(mpoolAlloc(pool.get(), 16), nullptr);
    EXPECT_EQ(mpoolAlloc(nullptr, 8), nullptr);
}

TEST(MPool, ClearReturnsToOneEmptyBlock) {
    PoolPtr pool(mpoolCreate());
    mpoolAlloc(pool.get(), 100);
    mpoolAlloc(pool.get(), 50000);
    mpoolAlloc(pool.get(), 50000);
    // Each 50000 exceeds a standard block and fills a block of its own, which with the first makes
    // three.
    EXPECT_EQ(blockCount(pool.get()), 3);
    mpoolClear(pool.get());
    EXPECT_EQ(blockCount(pool.get()), 1);
    EXPECT_EQ(pool->remaining, MPOOL_BLOCK_SIZE);
    // The first block is handed out again from its start, so pointers obtained before mpoolClear
    // must no longer be used.
    EXPECT_EQ(mpoolAlloc(pool.get(), 1), pool->dataStart);
    mpoolClear(nullptr);
    mpoolDestroy(nullptr);
}

}  // namespace
