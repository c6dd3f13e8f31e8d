// Non-recursive mutex record with a scoped guard.
#pragma once

#include <mutex>

struct Mutex {
    std::mutex m;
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
