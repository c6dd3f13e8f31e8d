// Non-recursive mutex record with a scoped guard.
//
// The forwarding path takes a dozen of these per request (configuration,
// balancing, stream queue, outcome), almost never contended: the lock is a
// word that one atomic operation takes and gives back, and only a thread
// that finds it taken sleeps (on the word itself).  std::mutex costs four
// times the instructions for the same uncontended pair.
#pragma once

#include <atomic>
#include <cstdint>

struct Mutex {
    // 0 free, 1 held, 2 held and a thread may be waiting for it.
    std::atomic<uint32_t> state{0};
};

Mutex* mutexCreate();
void mutexLock(Mutex* mutex);
void mutexUnlock(Mutex* mutex);
void mutexDestroy(Mutex* mutex);

// Holds a Mutex for the lifetime of the guard.  A null mutex is accepted and
// guards nothing, which keeps call sites simple before initialisation.
class MutexGuard {
public:
    explicit MutexGuard(Mutex* mutex) : mutex_(mutex) {
        if (mutex_) mutexLock(mutex_);
    }
    ~MutexGuard() {
        if (mutex_) mutexUnlock(mutex_);
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex* mutex_;
};
