#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lib_mutex.h"

namespace {

struct MutexDeleter {
    void operator()(Mutex* mutex) const { mutexDestroy(mutex); }
};
using MutexPtr = std::unique_ptr<Mutex, MutexDeleter>;

// Threads that take the lock far more often than it is free: every
// increment of the plain counter must survive, and (under ThreadSanitizer)
// each must be ordered after the one before it.
TEST(Mutex, ContendedIncrementsAreAllKept) {
    MutexPtr mutex(mutexCreate());
    ASSERT_TRUE(mutex);
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                MutexGuard guard(mutex.get());
                counter = counter + 1;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, long{threads} * rounds);
    EXPECT_EQ(mutex->state.load(), 0u);
}

// A thread that finds the lock held sleeps until its holder gives it back,
// however long that takes, and then holds it alone.
TEST(Mutex, WaiterSleepsUntilTheHolderUnlocks) {
    MutexPtr mutex(mutexCreate());
    mutexLock(mutex.get());
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        MutexGuard guard(mutex.get());
        entered = true;
    });
    // The waiter has marked the lock as waited for once it sleeps.
    while (mutex->state.load() != 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    mutexUnlock(mutex.get());
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(mutex->state.load(), 0u);
}

}  // namespace
