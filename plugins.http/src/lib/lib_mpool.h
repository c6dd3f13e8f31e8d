// Per-request memory arena: bump allocation from a chain of blocks, freed
// all at once when the request ends.
#pragma once

#include <cstdint>

// One block of the chain; the first block is the pool itself.  The data
// area follows the header directly.
struct MPool {
    char* dataStart;
    char* nextFree;
    int32_t capacity;
    int32_t remaining;
    MPool* next;
};

constexpr int32_t MPOOL_BLOCK_SIZE = 16200;

MPool* mpoolCreate();
// Rounds down to a multiple of 8 and adds 8: every allocation is 8-aligned
// relative to the data start and carries at least one spare byte.
constexpr int32_t mpoolRoundedSize(int32_t size) { return size - (size % 8) + 8; }
// Allocation when the first block has no room (or the size is bad).
void* mpoolAllocFromChain(MPool* pool, int32_t size);
// Bump allocation, inline for the common case of room in the first block:
// a request makes some forty small allocations.
inline void* mpoolAlloc(MPool* pool, int32_t size) {
    if (pool && size >= 0 && size < pool->remaining - 8) {
        const int32_t rounded = mpoolRoundedSize(size);
        char* result = pool->nextFree;
        pool->nextFree += rounded;
        pool->remaining -= rounded;
        return result;
    }
    return mpoolAllocFromChain(pool, size);
}
void* mpoolCalloc(MPool* pool, int32_t count, int32_t size);
char* mpoolStrdup(MPool* pool, const char* text);
void mpoolClear(MPool* pool);
void mpoolDestroy(MPool* pool);
