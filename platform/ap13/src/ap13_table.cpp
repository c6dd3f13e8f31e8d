// Arrays and tables allocated from pools.
#include "ap13_table.h"

#include <strings.h>

#include <climits>
#include <cstring>

// The array header holds table_entry elements, which lets ap_push_array and ap_table_elts work on
// a table directly.
struct table {
    array_header a;
};

namespace {

// Capacity goes 0, 4, 8, 16 and so on. The old block stays in the pool, so element pointers taken
// earlier still refer to the old copy and miss later changes. On failure the array is left as it
// was.
bool grow(array_header* arr) {
    int nalloc = arr->nalloc ? arr->nalloc * 2 : 4;
    char* elts = static_cast<char*>(ap_palloc(arr->pool, nalloc * arr->elt_size));
    if (!elts) return false;
    if (arr->nelts) std::memcpy(elts, arr->elts, static_cast<size_t>(arr->nelts * arr->elt_size));
    arr->elts = elts;
    arr->nalloc = nalloc;
    return true;
}

table_entry* entries(table* t) { return reinterpret_cast<table_entry*>(t->a.elts); }

// Closes the gap and keeps the order: with 5 entries and i = 1, three entries move down. Index i
// then holds the next entry, so a loop must not advance after a removal.
void removeAt(table* t, int i) {
    table_entry* e = entries(t);
    std::memmove(&e[i], &e[i + 1], sizeof(table_entry) * static_cast<size_t>(t->a.nelts - i - 1));
    --t->a.nelts;
}

// Stores the pointers themselves, so both strings must live as long as the table. If no slot can
// be had, nothing is added.
void append(table* t, const char* key, const char* val) {
    auto* e = static_cast<table_entry*>(ap_push_array(&t->a));
    if (e) {
        e->key = const_cast<char*>(key);
        e->val = const_cast<char*>(val);
    }
}

}  // namespace

extern "C" {

// nelts is only the room to reserve; the array starts with no elements. With 0, or if the
// reservation fails, the first push allocates.
array_header* ap_make_array(pool* p, int nelts, int elt_size) {
    auto* arr = static_cast<array_header*>(ap_pcalloc(p, sizeof(array_header)));
    if (!arr) return nullptr;
    arr->pool = p;
    arr->elt_size = elt_size;
    if (nelts > 0) {
        arr->elts = static_cast<char*>(ap_pcalloc(p, nelts * elt_size));
        arr->nalloc = arr->elts ? nelts : 0;
    }
    return arr;
}

// The slot is cleared here because grown memory is not zeroed and a slot freed by a removal still
// holds its old entry.
void* ap_push_array(array_header* arr) {
    if (arr->nelts == arr->nalloc && !grow(arr)) return nullptr;
    void* slot = arr->elts + arr->nelts * arr->elt_size;
    std::memset(slot, 0, static_cast<size_t>(arr->elt_size));
    ++arr->nelts;
    return slot;
}

table* ap_make_table(pool* p, int nelts) {
    auto* t = static_cast<table*>(ap_pcalloc(p, sizeof(table)));
    if (!t) return nullptr;
    t->a.pool = p;
    t->a.elt_size = sizeof(table_entry);
    if (nelts > 0) {
        // Not zeroed: ap_push_array clears each entry as it hands it out, as
        // it does with the room a table grows into.
        t->a.elts = static_cast<char*>(ap_palloc(p, nelts * static_cast<int>(sizeof(table_entry))));
        t->a.nalloc = t->a.elts ? nelts : 0;
    }
    return t;
}

// This is the table's own header, not a snapshot, so later changes show through it.
const array_header* ap_table_elts(const table* t) { return &t->a; }

// With duplicate keys the first entry added answers. The result points at the stored value, not at
// a copy.
const char* ap_table_get(const table* t, const char* key) {
    if (!t || !key) return nullptr;
    auto* e = reinterpret_cast<const table_entry*>(t->a.elts);
    for (int i = 0; i < t->a.nelts; ++i)
        if (strcasecmp(e[i].key, key) == 0) return e[i].val;
    return nullptr;
}

void ap_table_unset(table* t, const char* key) {
    for (int i = 0; i < t->a.nelts;) {
        if (strcasecmp(entries(t)[i].key, key) == 0)
            removeAt(t, i);
        else
            ++i;
    }
}

// The first match keeps its place and its key and takes the new value; later duplicates go.
// Neither string is copied.
void ap_table_setn(table* t, const char* key, const char* val) {
    table_entry* e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i) {
        if (strcasecmp(e[i].key, key) == 0) {
            e[i].val = const_cast<char*>(val);
            for (int j = i + 1; j < t->a.nelts;) {
                if (strcasecmp(entries(t)[j].key, key) == 0)
                    removeAt(t, j);
                else
                    ++j;
            }
            return;
        }
    }
    append(t, key, val);
}

// The copies come from the table's own pool, so the caller's strings may be temporary.
void ap_table_set(table* t, const char* key, const char* val) {
    ap_table_setn(t, ap_pstrdup(t->a.pool, key), ap_pstrdup(t->a.pool, val));
}

// Existing entries with the same key stay, as headers such as Set-Cookie need.
void ap_table_addn(table* t, const char* key, const char* val) { append(t, key, val); }

void ap_table_add(table* t, const char* key, const char* val) {
    // Both copies in one piece of the pool: a module adds every header of
    // an answer this way.
    const size_t keySize = key ? std::strlen(key) + 1 : 0, valSize = val ? std::strlen(val) + 1 : 0;
    // ap_palloc takes an int, hence the limit. "Host" and "a" need 5 + 2 = 7 bytes, with the value
    // at offset 5. A null string or a failed allocation takes the path with separate copies.
    auto* copy = key && val && keySize + valSize <= INT_MAX
                     ? static_cast<char*>(ap_palloc(t->a.pool, static_cast<int>(keySize + valSize)))
                     : nullptr;
    if (!copy) {
        append(t, ap_pstrdup(t->a.pool, key), ap_pstrdup(t->a.pool, val));
        return;
    }
    std::memcpy(copy, key, keySize);
    std::memcpy(copy + keySize, val, valSize);
    append(t, copy, copy + keySize);
}

// Only the first match is extended: "a" merged with "b" becomes "a, b" in a new pool string.
// Without a match it is a plain add.
void ap_table_merge(table* t, const char* key, const char* val) {
    table_entry* e = entries(t);
    for (int i = 0; i < t->a.nelts; ++i) {
        if (strcasecmp(e[i].key, key) == 0) {
            e[i].val = ap_pstrcat(t->a.pool, e[i].val, ", ", val, static_cast<char*>(nullptr));
            return;
        }
    }
    ap_table_add(t, key, val);
}

// The allocated room is kept for the next entries.
void ap_clear_table(table* t) { t->a.nelts = 0; }

}  // extern "C"
