/*
 * Hands out heap-allocated mutexes; creation gives null when memory runs out, and obtain and
 * release need a non-null lock.
 */
#include "esiLock.h"

#include <mutex>
#include <new>

struct esiLock {
    std::mutex mutex;
};

esiLock* esiLockCreate(const char*) { return new (std::nothrow) esiLock; }
void esiLockObtain(esiLock* lock, const char*) { lock->mutex.lock(); }
void esiLockRelease(esiLock* lock) { lock->mutex.unlock(); }
void esiLockDestroy(esiLock* lock) { delete lock; }
