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
void* mpoolAlloc(MPool* pool, int32_t size);
void* mpoolCalloc(MPool* pool, int32_t count, int32_t size);
char* mpoolStrdup(MPool* pool, const char* text);
void mpoolClear(MPool* pool);
void mpoolDestroy(MPool* pool);
