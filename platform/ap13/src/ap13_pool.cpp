// Pools: blocks of memory released together, with cleanups.
#include "ap13_pool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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
    // Guards `children` only: a pool shared by threads (the configuration's,
    // the child's) may get sub-pools from several at once, while allocation
    // inside one pool is unlocked.  One mutex per pool, so that requests on
    // different threads never meet on one.
    std::mutex childrenMutex;
    pool* parent = nullptr;
    std::vector<pool*> children;
    std::vector<Block> blocks;
    char* cursor = nullptr;
    size_t left = 0;
    std::vector<Cleanup> cleanups;
};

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

private:
    static constexpr size_t maxKept = 64;
    std::vector<void*> blocks_;
};

thread_local BlockCache blockCache;

void releaseContents(pool* p) {
    for (;;) {
        pool* child = nullptr;
        {
            std::lock_guard<std::mutex> lock(p->childrenMutex);
            if (p->children.empty()) break;
            child = p->children.back();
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
    p->cursor = nullptr;
    p->left = 0;
}

}  // namespace

extern "C" {

pool* ap_make_sub_pool(pool* parent) {
    pool* p = new (std::nothrow) pool;
    if (!p) return nullptr;
    p->parent = parent;
    if (parent) {
        std::lock_guard<std::mutex> lock(parent->childrenMutex);
        parent->children.push_back(p);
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
        auto& siblings = p->parent->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (*it == p) {
                siblings.erase(it);
                break;
            }
        }
    }
    delete p;
}

void* ap_palloc(pool* p, int size) {
    if (!p || size < 0) return nullptr;
    size_t need = alignUp(size == 0 ? 1 : static_cast<size_t>(size));
    if (need > p->left) {
        size_t len = need > blockSize / 2 ? need : blockSize;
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
    }
    void* result = p->cursor;
    p->cursor += need;
    p->left -= need;
    return result;
}

void* ap_pcalloc(pool* p, int size) {
    void* m = ap_palloc(p, size);
    if (m) std::memset(m, 0, static_cast<size_t>(size));
    return m;
}

char* ap_pstrndup(pool* p, const char* s, int n) {
    if (!s || n < 0) return nullptr;
    char* copy = static_cast<char*>(ap_palloc(p, n + 1));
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
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    char* result = n < 0 ? nullptr : static_cast<char*>(ap_palloc(p, n + 1));
    if (result) std::vsnprintf(result, static_cast<size_t>(n) + 1, fmt, ap);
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
