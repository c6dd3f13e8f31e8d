#include "lib_mpool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_mpool_cache.h"

namespace {

// Largest request a block can take: the block header and the rounding must
// still fit into a 32-bit size.
constexpr int32_t MAX_REQUEST = INT32_MAX - 64;

// A block comes from the thread's cache of released blocks when one of its
// size class is there: a request in steady state then takes no memory from
// the heap at all.
MPool* blockCreate(int32_t capacity) {
    void* raw = mpoolCacheTake(capacity);
    if (!raw) raw = std::malloc(sizeof(MPool) + mpoolCacheAllocationSize(capacity));
    if (!raw) return nullptr;
    auto* block = static_cast<MPool*>(raw);
    block->dataStart = reinterpret_cast<char*>(block + 1);
    block->nextFree = block->dataStart;
    block->capacity = capacity;
    block->remaining = capacity;
    block->next = nullptr;
    return block;
}

void blockRelease(MPool* block) {
    if (!mpoolCacheGive(block, block->capacity)) std::free(block);
}

void chainRelease(MPool* block) {
    while (block) {
        MPool* next = block->next;
        blockRelease(block);
        block = next;
    }
}

}  // namespace

static_assert(sizeof(MPool) % alignof(std::max_align_t) == 0, "the data area must start at the heap's own alignment");

MPool* mpoolCreate() { return blockCreate(MPOOL_BLOCK_SIZE); }

void* mpoolAllocFromChain(MPool* pool, int32_t size) {
    // A negative or near-2 GiB size would wrap the 32-bit bookkeeping.
    if (!pool || size < 0 || size > MAX_REQUEST) return nullptr;
    const int32_t rounded = mpoolRoundedSize(size);

    MPool* block = pool;
    while (block->remaining < rounded) {
        if (!block->next) {
            MPool* added = blockCreate(rounded > MPOOL_BLOCK_SIZE ? rounded : MPOOL_BLOCK_SIZE);
            if (!added) return nullptr;
            block->next = added;
        }
        block = block->next;
    }
    char* result = block->nextFree;
    block->nextFree += rounded;
    block->remaining -= rounded;
    return result;
}

void* mpoolCalloc(MPool* pool, int32_t count, int32_t size) {
    // The product is checked rather than left to wrap into a small block.
    const long long total = static_cast<long long>(count) * size;
    if (count < 0 || size < 0 || total > MAX_REQUEST) return nullptr;
    void* memory = mpoolAlloc(pool, static_cast<int32_t>(total));
    if (memory) std::memset(memory, 0, static_cast<size_t>(total));
    return memory;
}

char* mpoolStrdup(MPool* pool, const char* text) {
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(MAX_REQUEST)) return nullptr;
    auto* copy = static_cast<char*>(mpoolAlloc(pool, static_cast<int32_t>(length + 1)));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void mpoolClear(MPool* pool) {
    if (!pool) return;
    chainRelease(pool->next);
    pool->next = nullptr;
    pool->nextFree = pool->dataStart;
    pool->remaining = pool->capacity;
}

void mpoolDestroy(MPool* pool) { chainRelease(pool); }
