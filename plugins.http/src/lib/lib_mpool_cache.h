// Blocks that memory pools released, kept per thread for the next pools of
// the same thread: a request in steady state then takes its pool from here
// instead of from the heap.  Blocks fall into size classes so that a block
// released by one request suits the next request's; each thread keeps a
// bounded number of bytes, and frees them when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of data area a block of this capacity is allocated with: the class
// size for capacities the cache serves, the capacity itself beyond them.
size_t mpoolCacheAllocationSize(int32_t capacity);
// A released block of the class of capacity (its header not yet set), or
// null when the thread keeps none.
void* mpoolCacheTake(int32_t capacity);
// Keeps a block of this capacity for the thread's next pools; false when the
// thread keeps enough already (the caller frees it).
bool mpoolCacheGive(void* block, int32_t capacity);
