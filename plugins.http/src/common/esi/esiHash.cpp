/*
 * Maps strings to pointers through chained buckets, whose number is a power of two so that a mask
 * can pick one. The caller passes the hash along with the key, and it must be the same for equal
 * keys. esiHashPut adds, replaces and removes, handing a displaced value back to the caller; the
 * value destructor runs only when the table is cleaned or destroyed. Keys are not copied, and no
 * lock is taken here.
 */
#include "esiHash.h"

#include <cstring>
#include <new>
#include <vector>

#include "esiUtil.h"
#include "lib_util.h"

// The full hash is kept so that growth need not read the keys again. key is borrowed and must stay
// valid and unchanged while the entry exists.
struct esiHashEntry {
    esiHashEntry* next = nullptr;
    uint32_t hash = 0;
    const char* key = nullptr;
    void* value = nullptr;
};

struct esiHash {
    std::vector<esiHashEntry*> buckets;
    int32_t count = 0;
    int32_t mask = 15;
    esiHashValueDestructor destructor = nullptr;
};

namespace {

constexpr int32_t initialMask = 15;

void growTable(esiHash* table) {
    // 15 becomes 31, which adds one bit to the bucket number: hash 53 moves from bucket 5 to 21,
    // while hash 37 stays in 5.
    const int32_t newMask = table->mask * 2 + 1;
    ESI_DEBUG("ESI: esiResizeArray: growing from %d to %d", table->mask, newMask);
    std::vector<esiHashEntry*> grown;
    try {
        grown.assign(static_cast<size_t>(newMask) + 1, nullptr);
    } catch (const std::bad_alloc&) {
        return;  // the old array keeps serving, with longer chains
    }
    for (esiHashEntry* chain : table->buckets) {
        while (chain) {
            esiHashEntry* next = chain->next;
            esiHashEntry*& bucket = grown[chain->hash & static_cast<uint32_t>(newMask)];
            chain->next = bucket;
            bucket = chain;
            chain = next;
        }
    }
    table->buckets.swap(grown);
    table->mask = newMask;
    ESI_DEBUG("ESI: esiResizeArray: done");
}

bool sameKey(const esiHashEntry* entry, const char* key, uint32_t hash) {
    return entry->hash == hash && std::strcmp(entry->key, key) == 0;
}

}  // namespace

uint32_t esiHashCompute(const char* text) { return textHash(text); }

esiHash* esiHashTableCreate(esiHashValueDestructor valueDestructor) {
    esiHash* table = new (std::nothrow) esiHash;
    if (!table) return nullptr;
    try {
        table->buckets.assign(initialMask + 1, nullptr);
    } catch (const std::bad_alloc&) {
        delete table;
        return nullptr;
    }
    table->destructor = valueDestructor;
    return table;
}

void* esiHashGet(esiHash* table, const char* key, uint32_t hash) {
    if (!table || !key) return nullptr;
    ESI_DEBUG("ESI: esiFindEntry: key = '%s'; hash = %x", key, hash);
    for (esiHashEntry* entry = table->buckets[hash & static_cast<uint32_t>(table->mask)]; entry; entry = entry->next) {
        if (sameKey(entry, key, hash)) {
            ESI_DEBUG("ESI: esiFindEntry: found");
            return entry->value;
        }
    }
    return nullptr;
}

void* esiHashPut(esiHash* table, const char* key, uint32_t hash, void* value) {
    if (!table || !key) return nullptr;
    // Grows once there are as many entries as buckets: 16 exceeds the mask 15. This must come
    // before the bucket is chosen, since growth changes the mask and moves entries.
    if (value && table->count > table->mask) growTable(table);
    ESI_DEBUG("ESI: esiFindEntry: key = '%s'; hash = %x", key, hash);
    // link addresses the pointer that leads to an entry, so the head and the middle of a chain are
    // unlinked alike. For an absent key it ends at the null tail, where the new entry is hung.
    esiHashEntry** link = &table->buckets[hash & static_cast<uint32_t>(table->mask)];
    for (; *link; link = &(*link)->next) {
        esiHashEntry* entry = *link;
        if (!sameKey(entry, key, hash)) continue;
        ESI_DEBUG("ESI: esiFindEntry: found");
        void* old = entry->value;
        if (!value) {
            *link = entry->next;
            delete entry;
            --table->count;
            return old;
        }
        // Returning the value here could make the caller free one that is still in the table.
        if (old == value) return nullptr;
        // The key changes too, as the old one may be part of the value being handed back.
        entry->key = key;
        entry->value = value;
        return old;
    }
    if (!value) return nullptr;
    ESI_DEBUG("ESI: esiFindEntry: not found ... adding new entry");
    esiHashEntry* entry = new (std::nothrow) esiHashEntry;
    // Null is also the result of a plain insert, so a caller that must know whether the value was
    // stored has to look it up.
    if (!entry) return nullptr;
    entry->hash = hash;
    entry->key = key;
    entry->value = value;
    *link = entry;
    ++table->count;
    return nullptr;
}

int32_t esiHashGetCount(const esiHash* table) { return table ? table->count : 0; }
int32_t esiHashGetMask(const esiHash* table) { return table ? table->mask : 0; }

// The bucket array keeps its grown size for reuse.
void esiHashTableClean(esiHash* table) {
    if (!table) return;
    for (esiHashEntry*& bucket : table->buckets) {
        while (bucket) {
            esiHashEntry* entry = bucket;
            bucket = entry->next;
            --table->count;
            // The destructor may look into the table (a cache element leaving
            // its groups), so the entry is unlinked first.
            if (table->destructor) table->destructor(entry->value);
            delete entry;
        }
    }
    table->count = 0;
}

void esiHashTableDestroy(esiHash* table) {
    esiHashTableClean(table);
    delete table;
}

esiHashIterator* esiHashIteratorCreate(esiHash* table) {
    esiHashIterator* iterator = new (std::nothrow) esiHashIterator;
    if (iterator) esiHashIteratorStart(table, iterator);
    return iterator;
}

// Sets the walk before the first entry; esiHashNext must run before a key or value can be read.
void esiHashIteratorStart(esiHash* table, esiHashIterator* iterator) { *iterator = esiHashIterator{table}; }

esiHashIterator* esiHashNext(esiHashIterator* iterator) {
    esiHash* table = iterator->table;
    if (!table) return nullptr;
    esiHashEntry* entry = iterator->next;
    while (!entry && iterator->nextBucket <= table->mask) entry = table->buckets[iterator->nextBucket++];
    iterator->current = entry;
    if (!entry) return nullptr;
    // Saved now so that the caller may remove the current entry during the walk, once it has read
    // the key and value. Removing the following entry would leave this pointer dangling, and an
    // insert may grow the table and reorder the walk.
    iterator->next = entry->next;
    return iterator;
}

const char* esiHashThisKey(const esiHashIterator* iterator) {
    return iterator && iterator->current ? iterator->current->key : nullptr;
}
void* esiHashThisVal(const esiHashIterator* iterator) {
    return iterator && iterator->current ? iterator->current->value : nullptr;
}
void esiHashIteratorDestroy(esiHashIterator* iterator) { delete iterator; }
