#include "ap13_record_slab.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "ap13_sanitizers.h"

namespace ap13 {

namespace {

// Mapped at an address that is a multiple of its size, so that a record
// finds its chunk from its own address.
constexpr size_t chunkBytes = 64 * 1024;

size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// A record given back, linked through its first bytes.
struct FreeRecord {
    FreeRecord* next;
};

// A record must not be touched once it has been given back.
void poison(FreeRecord* r, size_t bytes) {
    poisonMemory(reinterpret_cast<char*>(r) + sizeof(FreeRecord), bytes - sizeof(FreeRecord));
}

void* mapAligned() {
    void* p = mmap(nullptr, 2 * chunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = alignUp(start, chunkBytes);
    if (aligned > start) munmap(p, aligned - start);
    uintptr_t end = start + 2 * chunkBytes;
    if (end > aligned + chunkBytes) munmap(reinterpret_cast<void*>(aligned + chunkBytes), end - aligned - chunkBytes);
    return reinterpret_cast<void*>(aligned);
}

void unmapChunk(void* chunk) {
    // What was left poisoned must not haunt whatever is mapped here next.
    unpoisonMemory(chunk, chunkBytes);
    munmap(chunk, chunkBytes);
}

}  // namespace

struct RecordSlab::Chunk {
    RecordSlab* owner;
    FreeRecord* free = nullptr;  // records given back
    size_t live = 0;
    size_t used = 0;  // records ever handed out: the pages past them are untouched
};

RecordSlab::RecordSlab(size_t recordBytes, size_t alignment)
    : recordBytes_(alignUp(std::max(recordBytes, sizeof(FreeRecord)), std::max(alignment, alignof(FreeRecord)))),
      firstOffset_(alignUp(sizeof(Chunk), std::max(alignment, alignof(Chunk)))),
      perChunk_(recordBytes_ + firstOffset_ <= chunkBytes ? (chunkBytes - firstOffset_) / recordBytes_ : 0) {}

RecordSlab::~RecordSlab() {
    for (Chunk* c : chunks_) unmapChunk(c);
}

RecordSlab::Chunk* RecordSlab::mapChunk() {
    if (perChunk_ == 0) return nullptr;
    void* memory = mapAligned();
    if (!memory) return nullptr;
    try {
        chunks_.push_back(nullptr);
    } catch (...) {
        munmap(memory, chunkBytes);
        return nullptr;
    }
    Chunk* c = new (memory) Chunk{this};
    chunks_.back() = c;
    return c;
}

// From the chunk mapped first that has room: the records crowd into the
// oldest chunks, and the newest ones, emptied first, go back.
void* RecordSlab::take() {
    Chunk* chunk = nullptr;
    for (Chunk* c : chunks_)
        if (c->free || c->used < perChunk_) {
            chunk = c;
            break;
        }
    if (!chunk && !(chunk = mapChunk())) return nullptr;
    void* record;
    if (FreeRecord* r = chunk->free) {
        unpoisonMemory(r, sizeof(FreeRecord));
        chunk->free = r->next;
        record = r;
    } else {
        record = reinterpret_cast<char*>(chunk) + firstOffset_ + chunk->used * recordBytes_;
        ++chunk->used;
    }
    unpoisonMemory(record, recordBytes_);
    ++chunk->live;
    return record;
}

void RecordSlab::give(void* record) {
    if (!record) return;
    auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(record) & ~(chunkBytes - 1));
    auto* r = static_cast<FreeRecord*>(record);
    r->next = chunk->free;
    chunk->free = r;
    poison(r, chunk->owner->recordBytes_);
    chunk->owner->released(chunk);
}

// An emptied chunk is kept while it is the only empty one: connections
// that come and go at the edge of a chunk do not map and unmap it each time.
void RecordSlab::released(Chunk* chunk) {
    --chunk->live;
    if (chunk->live > 0) return;
    auto it = std::find_if(chunks_.begin(), chunks_.end(), [chunk](Chunk* c) { return c != chunk && c->live == 0; });
    if (it == chunks_.end()) return;
    chunks_.erase(std::find(chunks_.begin(), chunks_.end(), chunk));
    unmapChunk(chunk);
}

}  // namespace ap13
