#include "lib_mutex.h"

#include <new>

Mutex* mutexCreate() { return new (std::nothrow) Mutex; }

void mutexLock(Mutex* mutex) { mutex->m.lock(); }

void mutexUnlock(Mutex* mutex) { mutex->m.unlock(); }

void mutexDestroy(Mutex* mutex) { delete mutex; }
