#include "lib_mutex.h"

#include <new>

namespace {
constexpr uint32_t freeState = 0;
constexpr uint32_t held = 1;
constexpr uint32_t heldWithWaiters = 2;
}  // namespace

Mutex* mutexCreate() { return new (std::nothrow) Mutex; }

void mutexLock(Mutex* mutex) {
    uint32_t seen = freeState;
    if (mutex->state.compare_exchange_strong(seen, held, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Taken: mark it as waited for, so that its holder wakes a sleeper when
    // it gives it back, and sleep until the exchange finds it free.  Whoever
    // takes it here holds it as "with waiters", which at worst costs one
    // needless wake-up.
    if (seen != heldWithWaiters) seen = mutex->state.exchange(heldWithWaiters, std::memory_order_acquire);
    while (seen != freeState) {
        mutex->state.wait(heldWithWaiters, std::memory_order_relaxed);
        seen = mutex->state.exchange(heldWithWaiters, std::memory_order_acquire);
    }
}

void mutexUnlock(Mutex* mutex) {
    if (mutex->state.exchange(freeState, std::memory_order_release) == heldWithWaiters) mutex->state.notify_one();
}

void mutexDestroy(Mutex* mutex) { delete mutex; }
