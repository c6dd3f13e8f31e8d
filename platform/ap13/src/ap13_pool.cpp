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

// Guards the links between pools; allocation inside one pool is unlocked.
std::mutex& treeMutex() {
    static std::mutex m;
    return m;
}

size_t alignUp(size_t n) { return (n + alignment - 1) & ~(alignment - 1); }

}  // namespace

struct pool {
    pool* parent = nullptr;
    std::vector<pool*> children;
    std::vector<void*> blocks;
    char* cursor = nullptr;
    size_t left = 0;
    std::vector<Cleanup> cleanups;
};

namespace {

void releaseContents(pool* p) {
    for (;;) {
        pool* child = nullptr;
        {
            std::lock_guard<std::mutex> lock(treeMutex());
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
    for (void* b : p->blocks) std::free(b);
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
        std::lock_guard<std::mutex> lock(treeMutex());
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
        std::lock_guard<std::mutex> lock(treeMutex());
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
        void* block = std::aligned_alloc(alignment, alignUp(len));
        if (!block) return nullptr;
        try {
            p->blocks.push_back(block);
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
