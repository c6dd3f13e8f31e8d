#include "lib_rio_buffers.h"

#include <new>

#include "lib_poison.h"
#include "lib_rio.h"

namespace {

// A kept buffer, linked through its first bytes.
struct FreeBuffer {
    FreeBuffer* next;
};

static_assert(RIO_BUFFER_SIZE >= static_cast<int32_t>(sizeof(FreeBuffer)));

// A handle must not touch a buffer it has given back.
void poison(FreeBuffer* buffer) {
    poisonMemory(reinterpret_cast<char*>(buffer) + sizeof(FreeBuffer), RIO_BUFFER_SIZE - sizeof(FreeBuffer));
}

void unpoison(FreeBuffer* buffer) { unpoisonMemory(buffer, RIO_BUFFER_SIZE); }

char* allocate() { return new (std::nothrow) char[RIO_BUFFER_SIZE]; }
void release(char* buffer) { delete[] buffer; }

// The thread's kept buffers: trivially constructed, so that a take or a
// give costs one thread-local look-up and no initialisation check; the
// reaper that frees them when the thread ends is set up by the first give.
struct Kept {
    FreeBuffer* head;
    size_t count;
    bool reaperArmed;
    bool gone;  // the thread is ending: buffers go straight to the heap
};

thread_local Kept kept = {nullptr, 0, false, false};

struct Reaper {
    Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper() {
        Kept& k = kept;
        k.gone = true;
        while (FreeBuffer* buffer = k.head) {
            unpoison(buffer);
            k.head = buffer->next;
            release(reinterpret_cast<char*>(buffer));
        }
        k.count = 0;
    }
};

[[gnu::noinline]] void armReaper(Kept& k) {
    thread_local Reaper reaper;
    (void)reaper;
    k.reaperArmed = true;
}

}  // namespace

char* rioBufferTake() {
    Kept& k = kept;
    FreeBuffer* buffer = k.head;
    if (!buffer) return allocate();
    unpoison(buffer);
    k.head = buffer->next;
    --k.count;
    return reinterpret_cast<char*>(buffer);
}

void rioBufferGive(char* raw) {
    if (!raw) return;
    Kept& k = kept;
    if (k.gone || k.count >= RIO_BUFFERS_KEPT) {
        release(raw);
        return;
    }
    if (!k.reaperArmed) armReaper(k);
    k.head = new (raw) FreeBuffer{k.head};
    ++k.count;
    poison(k.head);
}

size_t rioBuffersKept() { return kept.count; }
