// The lock of an ESI cache: one plain (not recursive) mutex.
#pragma once

struct esiLock;

// The name and the labels name the lock's users in the code; they are not
// kept.
esiLock* esiLockCreate(const char* name);
void esiLockObtain(esiLock* lock, const char* label);
void esiLockRelease(esiLock* lock);
void esiLockDestroy(esiLock* lock);

// Holds a lock for one scope.
class EsiLockGuard {
public:
    EsiLockGuard(esiLock* lock, const char* label) : lock_(lock) { esiLockObtain(lock_, label); }
    ~EsiLockGuard() { esiLockRelease(lock_); }
    EsiLockGuard(const EsiLockGuard&) = delete;
    EsiLockGuard& operator=(const EsiLockGuard&) = delete;

private:
    esiLock* lock_;
};
