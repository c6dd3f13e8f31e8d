#include "lib_mpool_cache.h"

#include <cstdlib>

#include "lib_mpool.h"
#include "lib_poison.h"

namespace {

// Class 0 holds standard blocks (MPOOL_BLOCK_SIZE); class k (1..) holds
// blocks of up to 2^(13+k) + SLACK bytes.  Oversized requests are usually
// a power of two plus a few bytes (a 64 KiB buffer and its terminator, with
// the pool's rounding), which the slack keeps in the smaller class.
constexpr size_t SLACK = 64;
constexpr int LARGE_CLASSES = 5;  // up to 256 KiB + SLACK
constexpr int CLASSES = 1 + LARGE_CLASSES;
constexpr size_t largeClassSize(int k) { return (size_t{1} << (13 + k)) + SLACK; }
// What a thread keeps at most: a few requests' worth of pools and buffers.
constexpr size_t THREAD_BUDGET = 256 * 1024;

// The class of a capacity, or -1 when the cache does not serve it.
int classOf(int32_t capacity) {
    if (capacity == MPOOL_BLOCK_SIZE) return 0;
    if (capacity < MPOOL_BLOCK_SIZE) return -1;
    for (int k = 1; k <= LARGE_CLASSES; ++k)
        if (static_cast<size_t>(capacity) <= largeClassSize(k)) return k;
    return -1;
}

size_t classDataSize(int c) { return c == 0 ? static_cast<size_t>(MPOOL_BLOCK_SIZE) : largeClassSize(c); }

// A released block, linked through its first bytes (where the pool header
// was).
struct FreeBlock {
    FreeBlock* next;
};

// What a pool handed out must not be touched once the pool is gone.
void poison(FreeBlock* block, size_t bytes) {
    poisonMemory(reinterpret_cast<char*>(block) + sizeof(FreeBlock), bytes - sizeof(FreeBlock));
}

void unpoison(FreeBlock* block, size_t bytes) { unpoisonMemory(block, bytes); }

// Set once the thread's cache is gone (pools may still be destroyed by
// later thread-exit work): from then on blocks go straight to the heap.
thread_local bool cacheGone = false;

class ThreadCache {
public:
    ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    ~ThreadCache() {
        cacheGone = true;
        for (int c = 0; c < CLASSES; ++c) {
            while (FreeBlock* block = heads_[c]) {
                unpoison(block, blockBytes(c));
                heads_[c] = block->next;
                std::free(block);
            }
        }
    }

    void* take(int c) {
        FreeBlock* block = heads_[c];
        if (!block) return nullptr;
        unpoison(block, blockBytes(c));
        heads_[c] = block->next;
        bytes_ -= blockBytes(c);
        return block;
    }

    bool give(void* raw, int c) {
        const size_t size = blockBytes(c);
        if (bytes_ + size > THREAD_BUDGET) return false;
        auto* block = static_cast<FreeBlock*>(raw);
        block->next = heads_[c];
        heads_[c] = block;
        bytes_ += size;
        poison(block, size);
        return true;
    }

private:
    static size_t blockBytes(int c) { return sizeof(MPool) + classDataSize(c); }

    FreeBlock* heads_[CLASSES] = {};
    size_t bytes_ = 0;
};

ThreadCache& threadCache() {
    thread_local ThreadCache cache;
    return cache;
}

}  // namespace

size_t mpoolCacheAllocationSize(int32_t capacity) {
    const int c = classOf(capacity);
    return c < 0 ? static_cast<size_t>(capacity) : classDataSize(c);
}

void* mpoolCacheTake(int32_t capacity) {
    const int c = classOf(capacity);
    if (c < 0 || cacheGone) return nullptr;
    return threadCache().take(c);
}

bool mpoolCacheGive(void* block, int32_t capacity) {
    const int c = classOf(capacity);
    if (c < 0 || cacheGone) return false;
    return threadCache().give(block, c);
}
