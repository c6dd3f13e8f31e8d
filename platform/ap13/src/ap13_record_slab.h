// Records of one size that live long (an event loop's connections), kept
// together on pages of their own.  From the heap they would be scattered
// among the short-lived memory of the requests that were running while
// they were made, and each one left, once those requests are over, would
// keep a page of that memory resident: a thousand idle kept-alive
// connections would hold a few thousand pages of nothing.  Here they share
// pages, a new one takes the place of one that was closed, and a chunk left
// empty goes back to the system.
//
// One thread at a time uses a slab; nothing is locked.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ap13 {

class RecordSlab {
public:
    // Records of `recordBytes` bytes, aligned to `alignment` (at most 64).
    RecordSlab(size_t recordBytes, size_t alignment);
    // Every record must have been given back.
    ~RecordSlab();
    RecordSlab(const RecordSlab&) = delete;
    RecordSlab& operator=(const RecordSlab&) = delete;

    // Room for one record, or null when no memory can be mapped.
    void* take();
    // Room that take() gave, from any slab.
    static void give(void* record);

private:
    struct Chunk;
    Chunk* mapChunk();
    void released(Chunk* chunk);

    const size_t recordBytes_;
    const size_t firstOffset_;
    const size_t perChunk_;
    std::vector<Chunk*> chunks_;  // in the order they were mapped
};

// Makes and ends objects of one type in a slab.
template <class T>
class TypedSlab {
public:
    struct Delete {
        void operator()(T* object) const {
            object->~T();
            RecordSlab::give(object);
        }
    };
    using Ptr = std::unique_ptr<T, Delete>;

    TypedSlab() : slab_(sizeof(T), alignof(T)) {}

    // Null when out of memory.
    template <class... Args>
    Ptr make(Args&&... args) {
        void* room = slab_.take();
        if (!room) return nullptr;
        try {
            return Ptr(new (room) T(std::forward<Args>(args)...));
        } catch (...) {
            RecordSlab::give(room);
            throw;
        }
    }

private:
    RecordSlab slab_;
};

}  // namespace ap13
