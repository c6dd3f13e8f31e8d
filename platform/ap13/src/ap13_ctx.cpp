// EAPI contexts: a few keyed pointers on a record, from its pool.
#include <cstring>

#include "ap13_host.h"

namespace {
constexpr int ctxSlots = 16;
}

struct ap_ctx {
    const char* keys[ctxSlots];
    void* values[ctxSlots];
    pool* p;
};

namespace ap13 {

ap_ctx* ctxCreate(pool* p) {
    auto* c = static_cast<ap_ctx*>(ap_pcalloc(p, sizeof(ap_ctx)));
    if (c) c->p = p;
    return c;
}

}  // namespace ap13

extern "C" {

void* ap_ctx_get(ap_ctx* ctx, const char* key) {
    if (!ctx || !key) return nullptr;
    // Keys fill the slots from the first and are never removed: the first
    // empty slot ends the search.
    for (int i = 0; i < ctxSlots && ctx->keys[i]; ++i)
        if (std::strcmp(ctx->keys[i], key) == 0) return ctx->values[i];
    return nullptr;
}

void ap_ctx_set(ap_ctx* ctx, const char* key, void* value) {
    if (!ctx || !key) return;
    int freeSlot = -1;
    for (int i = 0; i < ctxSlots; ++i) {
        if (ctx->keys[i] && std::strcmp(ctx->keys[i], key) == 0) {
            ctx->values[i] = value;
            return;
        }
        if (!ctx->keys[i] && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot >= 0) {
        ctx->keys[freeSlot] = ap_pstrdup(ctx->p, key);
        ctx->values[freeSlot] = value;
    }
}

}  // extern "C"
