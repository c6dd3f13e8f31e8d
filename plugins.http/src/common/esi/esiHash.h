// String-keyed hash table of the ESI containers: chained buckets that double
// whenever the entry count exceeds the mask.  Keys are not copied (the caller
// keeps them alive while their entry exists).  No lock of its own.
#pragma once

#include <cstdint>

// The text hash of lib_util (hash * 33 + byte, 32 bits; null and the empty
// text give 0), under the name the ESI containers use.
uint32_t esiHashCompute(const char* text);

using esiHashValueDestructor = void (*)(void* value);

struct esiHash;
struct esiHashEntry;

struct esiHashIterator {
    esiHash* table = nullptr;
    esiHashEntry* current = nullptr;
    esiHashEntry* next = nullptr;
    int32_t nextBucket = 0;
};

esiHash* esiHashTableCreate(esiHashValueDestructor valueDestructor);
void* esiHashGet(esiHash* table, const char* key, uint32_t hash);
// Insert, replace or (with a null value) remove.  Gives the value that was
// replaced or removed, else null; never calls the value destructor.
void* esiHashPut(esiHash* table, const char* key, uint32_t hash, void* value);
int32_t esiHashGetCount(const esiHash* table);
int32_t esiHashGetMask(const esiHash* table);
void esiHashTableClean(esiHash* table);
void esiHashTableDestroy(esiHash* table);

// Iteration tolerates the removal of the entry just returned.
esiHashIterator* esiHashIteratorCreate(esiHash* table);
void esiHashIteratorStart(esiHash* table, esiHashIterator* iterator);
esiHashIterator* esiHashNext(esiHashIterator* iterator);
const char* esiHashThisKey(const esiHashIterator* iterator);
void* esiHashThisVal(const esiHashIterator* iterator);
void esiHashIteratorDestroy(esiHashIterator* iterator);
