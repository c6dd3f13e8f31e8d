#include "lib_conn_records.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "lib_poison.h"
#include "lib_rio.h"
#include "lib_stream.h"

namespace {

constexpr size_t ALIGNMENT = 16;
constexpr size_t roundUp(size_t n) { return (n + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }
constexpr size_t RECORD_BYTES = roundUp(std::max(sizeof(Stream), sizeof(RioHandle)));
// Aligned to its size, so that a record finds its block from its address.
constexpr size_t BLOCK_BYTES = 64 * 1024;

struct FreeRecord {
    FreeRecord* next;
};

struct Block {
    FreeRecord* free = nullptr;  // records given back
    size_t live = 0;
    size_t used = 0;  // records ever handed out
};

constexpr size_t FIRST_OFFSET = roundUp(sizeof(Block));
constexpr size_t PER_BLOCK = (BLOCK_BYTES - FIRST_OFFSET) / RECORD_BYTES;

// A record must not be touched once it has been given back.
void poison(FreeRecord* record) {
    poisonMemory(reinterpret_cast<char*>(record) + sizeof(FreeRecord), RECORD_BYTES - sizeof(FreeRecord));
}

class Records {
public:
    Records() {
        // A fork while another thread holds the lock would leave the child
        // a lock that nobody releases.
        pthread_atfork([] { records().mutex_.lock(); }, [] { records().mutex_.unlock(); },
                       [] { records().mutex_.unlock(); });
    }

    static Records& records() {
        // Never destroyed: a connection may be closed during the process's end.
        static Records* const instance = new Records;
        return *instance;
    }

    void* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Block* block = nullptr;
        for (Block* b : blocks_)
            if (b->free || b->used < PER_BLOCK) {
                block = b;
                break;
            }
        if (!block && !(block = newBlock())) return nullptr;
        void* record;
        if (FreeRecord* r = block->free) {
            unpoisonMemory(r, sizeof(FreeRecord));
            block->free = r->next;
            record = r;
        } else {
            record = reinterpret_cast<char*>(block) + FIRST_OFFSET + block->used * RECORD_BYTES;
            ++block->used;
        }
        unpoisonMemory(record, RECORD_BYTES);
        ++block->live;
        ++inUse_;
        return record;
    }

    // An emptied block is kept while it is the only empty one, so that
    // connections opened and closed at the edge of a block do not allocate
    // and free it each time.
    void give(void* raw) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* block = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(raw) & ~(BLOCK_BYTES - 1));
        auto* record = static_cast<FreeRecord*>(raw);
        record->next = block->free;
        block->free = record;
        poison(record);
        --block->live;
        --inUse_;
        if (block->live > 0) return;
        auto other =
            std::find_if(blocks_.begin(), blocks_.end(), [block](Block* b) { return b != block && b->live == 0; });
        if (other == blocks_.end()) return;
        blocks_.erase(std::find(blocks_.begin(), blocks_.end(), block));
        unpoisonMemory(block, BLOCK_BYTES);
        block->~Block();
        std::free(block);
    }

    size_t inUse() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inUse_;
    }

private:
    Block* newBlock() {
        void* memory = std::aligned_alloc(BLOCK_BYTES, BLOCK_BYTES);
        if (!memory) return nullptr;
        try {
            blocks_.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            std::free(memory);
            return nullptr;
        }
        blocks_.back() = new (memory) Block;
        return blocks_.back();
    }

    std::mutex mutex_;
    std::vector<Block*> blocks_;  // in the order they were made: records crowd into the first
    size_t inUse_ = 0;
};

}  // namespace

const size_t connRecordBytes = RECORD_BYTES;

void* connRecordTake(size_t bytes) { return bytes <= RECORD_BYTES ? Records::records().take() : nullptr; }

void connRecordGive(void* record) {
    if (record) Records::records().give(record);
}

size_t connRecordsInUse() { return Records::records().inUse(); }

void* ConnRecord::operator new(size_t bytes) {
    void* record = connRecordTake(bytes);
    if (!record) throw std::bad_alloc();
    return record;
}

void* ConnRecord::operator new(size_t bytes, const std::nothrow_t&) noexcept { return connRecordTake(bytes); }

void ConnRecord::operator delete(void* record) noexcept { connRecordGive(record); }
