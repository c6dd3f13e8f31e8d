// Pools: blocks of memory released together, with cleanups.
#include "ap13_pool.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ap13_format.h"
#include "ap13_host.h"
#include "http1_spare_counts.h"

namespace {

constexpr size_t blockSize = 8192;
constexpr size_t alignment = 16;

struct Cleanup {
    void* data;
    void (*plain)(void*);
};

size_t alignUp(size_t n) { return (n + alignment - 1) & ~(alignment - 1); }

struct Block {
    void* memory;
    bool standard;  // blockSize bytes, from the cache
};

}  // namespace

struct pool {
    // Guards `children` and the children's sibling links only: a pool shared
    // by threads (the configuration's, the child's) may get sub-pools from
    // several at once, while allocation inside one pool is unlocked.  One
    // mutex per pool, so that requests on different threads never meet on one.
    std::mutex childrenMutex;
    pool* parent = nullptr;
    // Sub-pools, the newest first, linked through their own records: a
    // long-lived pool that has a request pool after another keeps no list
    // of its own on the heap.
    pool* children = nullptr;
    pool* prevSibling = nullptr;
    pool* nextSibling = nullptr;
    std::vector<Block> blocks;
    char* cursor = nullptr;
    size_t left = 0;
    std::vector<Cleanup> cleanups;
    // A pool made in its owner's memory (makePoolIn) has its first block
    // there too, and is never cached or freed; null for any other.
    char* ownBlock = nullptr;
    size_t ownBlockBytes = 0;
};

static_assert(sizeof(pool) <= ap13::poolRecordBytes, "poolRecordBytes must hold a pool record");

namespace {

// Standard-size blocks freed on this thread, for the next request's pools.
class BlockCache {
public:
    ~BlockCache() {
        for (void* b : blocks_) std::free(b);
    }
    void* take() {
        if (blocks_.empty()) return std::aligned_alloc(alignment, blockSize);
        void* b = blocks_.back();
        blocks_.pop_back();
        return b;
    }
    void give(void* b) {
        if (blocks_.size() < maxKept) {
            blocks_.push_back(b);
            return;
        }
        std::free(b);
    }
    void clear() {
        for (void* b : blocks_) std::free(b);
        blocks_.clear();
    }

private:
    // A request's pool takes one or two.
    static constexpr size_t maxKept = 2 * http1::keptPerThread;
    std::vector<void*> blocks_;
};

thread_local BlockCache blockCache;

// Set once this thread's PoolCache is gone: a pool destroyed later in the
// thread's (or the process's) end goes straight back to the heap.
thread_local bool poolCacheGone = false;

// Emptied pools kept on this thread, with their vectors' room, so that a
// request's pool costs no allocation once the thread has served a few.
class PoolCache {
public:
    ~PoolCache() {
        poolCacheGone = true;
        for (pool* p : pools_) delete p;
    }
    pool* take() {
        if (pools_.empty()) return new (std::nothrow) pool;
        pool* p = pools_.back();
        pools_.pop_back();
        return p;
    }
    void give(pool* p) {
        if (pools_.size() < maxKept && p->blocks.capacity() <= maxKeptRoom && p->cleanups.capacity() <= maxKeptRoom) {
            try {
                pools_.push_back(p);
                return;
            } catch (...) {}
        }
        delete p;
    }

    void clear() {
        for (pool* p : pools_) delete p;
        pools_.clear();
    }

private:
    static constexpr size_t maxKept = http1::keptPerThread;
    static constexpr size_t maxKeptRoom = 64;  // a pool that grew beyond it goes back to the heap
    std::vector<pool*> pools_;
};

thread_local PoolCache poolCache;

void releaseContents(pool* p) {
    for (;;) {
        pool* child = nullptr;
        {
            std::lock_guard<std::mutex> lock(p->childrenMutex);
            child = p->children;
            if (!child) break;
        }
        ap_destroy_pool(child);
    }
    // Cleanups may register further cleanups; run until none is left.
    while (!p->cleanups.empty()) {
        Cleanup c = p->cleanups.back();
        p->cleanups.pop_back();
        if (c.plain) c.plain(c.data);
    }
    for (const Block& b : p->blocks) {
        if (b.standard)
            blockCache.give(b.memory);
        else
            std::free(b.memory);
    }
    p->blocks.clear();
    p->cursor = p->ownBlock;
    p->left = p->ownBlockBytes;
}

void* takeFromCursor(pool* p, size_t need) {
    void* result = p->cursor;
    p->cursor += need;
    p->left -= need;
    return result;
}

// Apart from ap_palloc, which thus stays a few instructions long for the
// many small allocations that fit the current block.
[[gnu::noinline]] void* allocateFromNewBlock(pool* p, size_t need) {
    size_t len = need > blockSize / 2 ? need : blockSize;
    // A pool's first block is a standard one even for a piece of more than half of it.
    if (p->blocks.empty() && need <= blockSize) len = blockSize;
    const bool standard = len == blockSize;
    void* block = standard ? blockCache.take() : std::aligned_alloc(alignment, alignUp(len));
    if (!block) return nullptr;
    try {
        p->blocks.push_back(Block{block, standard});
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    if (len == need) return block;  // a large block of its own; keep the current one
    p->cursor = static_cast<char*>(block);
    p->left = len;
    return takeFromCursor(p, need);
}

// The allocation itself, inlined into the ap_* functions that allocate.
inline void* allocate(pool* p, size_t need) {
    if (need > p->left) return allocateFromNewBlock(p, need);
    return takeFromCursor(p, need);
}

}  // namespace

extern "C" {

pool* ap_make_sub_pool(pool* parent) {
    pool* p = poolCacheGone ? new (std::nothrow) pool : poolCache.take();
    if (!p) return nullptr;
    p->parent = parent;
    if (parent) {
        std::lock_guard<std::mutex> lock(parent->childrenMutex);
        p->prevSibling = nullptr;
        p->nextSibling = parent->children;
        if (parent->children) parent->children->prevSibling = p;
        parent->children = p;
    }
    return p;
}

void ap_clear_pool(pool* p) {
    if (p) releaseContents(p);
}

void ap_destroy_pool(pool* p) {
    if (!p) return;
    releaseContents(p);
    if (p->parent) {
        std::lock_guard<std::mutex> lock(p->parent->childrenMutex);
        if (p->prevSibling)
            p->prevSibling->nextSibling = p->nextSibling;
        else
            p->parent->children = p->nextSibling;
        if (p->nextSibling) p->nextSibling->prevSibling = p->prevSibling;
    }
    p->parent = nullptr;
    p->prevSibling = p->nextSibling = nullptr;
    if (p->ownBlock)
        p->~pool();
    else if (poolCacheGone)
        delete p;
    else
        poolCache.give(p);
}

void* ap_palloc(pool* p, int size) {
    if (!p || size < 0) return nullptr;
    return allocate(p, alignUp(size == 0 ? 1 : static_cast<size_t>(size)));
}

void* ap_pcalloc(pool* p, int size) {
    void* m = ap_palloc(p, size);
    if (m) std::memset(m, 0, static_cast<size_t>(size));
    return m;
}

char* ap_pstrndup(pool* p, const char* s, int n) {
    if (!p || !s || n < 0 || n == INT_MAX) return nullptr;  // no room for the NUL
    char* copy = static_cast<char*>(allocate(p, alignUp(static_cast<size_t>(n) + 1)));
    if (!copy) return nullptr;
    std::memcpy(copy, s, static_cast<size_t>(n));
    copy[n] = '\0';
    return copy;
}

char* ap_pstrdup(pool* p, const char* s) { return s ? ap_pstrndup(p, s, static_cast<int>(std::strlen(s))) : nullptr; }

char* ap_pstrcat(pool* p, ...) {
    va_list ap;
    va_start(ap, p);
    size_t len = 0;
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) len += std::strlen(s);
    va_end(ap);
    char* result = static_cast<char*>(ap_palloc(p, static_cast<int>(len + 1)));
    if (!result) return nullptr;
    char* out = result;
    va_start(ap, p);
    for (const char* s = va_arg(ap, const char*); s; s = va_arg(ap, const char*)) {
        size_t n = std::strlen(s);
        std::memcpy(out, s, n);
        out += n;
    }
    va_end(ap);
    *out = '\0';
    return result;
}

char* ap_psprintf(pool* p, const char* fmt, ...) {
    if (!p) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    // Formatted once, straight into the current block, when it fits there
    // (the usual short text); else measured there and formatted again into
    // a block of its size.
    va_list copy;
    va_copy(copy, ap);
    int n = ap13::formatSimple(p->cursor, p->left, fmt, copy);
    va_end(copy);
    const bool simple = n >= 0;
    if (!simple) {
        va_copy(copy, ap);
        n = std::vsnprintf(p->cursor, p->left, fmt, copy);
        va_end(copy);
    }
    char* result = nullptr;
    if (n >= 0 && alignUp(static_cast<size_t>(n) + 1) <= p->left) {
        result = static_cast<char*>(takeFromCursor(p, alignUp(static_cast<size_t>(n) + 1)));
    } else if (n >= 0) {
        result = static_cast<char*>(ap_palloc(p, n + 1));
        if (result && simple)
            ap13::formatSimple(result, static_cast<size_t>(n) + 1, fmt, ap);
        else if (result)
            std::vsnprintf(result, static_cast<size_t>(n) + 1, fmt, ap);
    }
    va_end(ap);
    return result;
}

void ap_register_cleanup(pool* p, void* data, void (*plain_cleanup)(void*), void (*child_cleanup)(void*)) {
    (void)child_cleanup;
    if (p) p->cleanups.push_back(Cleanup{data, plain_cleanup});
}

void ap_kill_cleanup(pool* p, void* data, void (*plain_cleanup)(void*)) {
    if (!p) return;
    for (auto it = p->cleanups.rbegin(); it != p->cleanups.rend(); ++it) {
        if (it->data == data && it->plain == plain_cleanup) {
            p->cleanups.erase(std::next(it).base());
            return;
        }
    }
}

void ap_run_cleanup(pool* p, void* data, void (*cleanup)(void*)) {
    ap_kill_cleanup(p, data, cleanup);
    if (cleanup) cleanup(data);
}

void ap_null_cleanup(void*) {}

}  // extern "C"

namespace ap13 {

void releaseSparePools() {
    if (poolCacheGone) return;
    poolCache.clear();
    blockCache.clear();
}

pool* makePoolIn(void* room, size_t bytes) {
    static_assert(poolRecordBytes % alignment == 0, "the first block after the record stays aligned");
    if (reinterpret_cast<uintptr_t>(room) % alignment != 0 || bytes < poolRecordBytes) return nullptr;
    pool* p = new (room) pool;
    p->ownBlock = static_cast<char*>(room) + poolRecordBytes;
    p->ownBlockBytes = (bytes - poolRecordBytes) & ~(alignment - 1);
    p->cursor = p->ownBlock;
    p->left = p->ownBlockBytes;
    return p;
}

}  // namespace ap13
