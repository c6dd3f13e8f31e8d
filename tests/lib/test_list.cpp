/*
 * Exercises a doubly linked list, the name and value pairs such a list can own, and the mutex that
 * guards a shared one. The ordering tests store addresses of file-level ints and compare whole
 * walks in both directions, so a link that is right one way and wrong the other shows up. Lists
 * held by ListPtr are destroyed at scope end; the destroy test holds raw pointers because it calls
 * listDestroy itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_mutex.h"
#include "lib_nvpair.h"
#include "ov_list.h"

namespace {

struct ListDeleter {
    void operator()(List* list) const { listDestroy(list); }
};
using ListPtr = std::unique_ptr<List, ListDeleter>;

// Only the addresses are used, as distinct non-null values whose order in a list can be compared.
int a, b, c, d;

// Stops at the first null value, so it sees a whole list only while no null is stored in it.
std::vector<void*> forward(List* list) {
    std::vector<void*> out;
    ListElement* it = nullptr;
    for (void* v = listGetHead(list, &it); v; v = listGetNext(list, &it)) out.push_back(v);
    return out;
}

// Starts from the tail element itself and checks it for null, so an empty list gives an empty
// result.
std::vector<void*> backward(List* list) {
    std::vector<void*> out;
    ListElement* it = list->tail;
    for (void* v = it ? it->data : nullptr; v; v = listGetPrev(list, &it)) out.push_back(v);
    return out;
}

TEST(List, AddPutsNewestFirst) {
    ListPtr list(listCreate());
    listAdd(list.get(), &a);
    listAdd(list.get(), &b);
    listAdd(list.get(), &c);
    EXPECT_EQ(forward(list.get()), (std::vector<void*>{&c, &b, &a}));
    EXPECT_EQ(backward(list.get()), (std::vector<void*>{&a, &b, &c}));
    // Add type 2 makes listAdd append, so the order becomes c, b, a, d.
    listSetAddType(list.get(), 2);
    listAdd(list.get(), &d);
    EXPECT_EQ(list->tail->data, &d);
}

TEST(List, AddAfter) {
    ListPtr list(listCreate());
    EXPECT_EQ(listAddAfter(list.get(), &a, &d), 1);  // empty list: added at the head anyway
    EXPECT_EQ(forward(list.get()), (std::vector<void*>{&a}));
    EXPECT_EQ(listAddAfter(list.get(), &b, &d), 0);  // not in the list
    EXPECT_EQ(listAddAfter(list.get(), &c, &a), 1);  // after the tail
    EXPECT_EQ(list->tail->data, &c);
    EXPECT_EQ(listAddAfter(list.get(), &b, &a), 1);  // in the middle
    EXPECT_EQ(forward(list.get()), (std::vector<void*>{&a, &b, &c}));
    EXPECT_EQ(backward(list.get()), (std::vector<void*>{&c, &b, &a}));
}

TEST(List, QueueAndStack) {
    ListPtr list(listCreate());
    EXPECT_EQ(listDequeue(list.get()), nullptr);
    EXPECT_EQ(listPop(list.get()), nullptr);
    listEnqueue(list.get(), &a);
    listEnqueue(list.get(), &b);
    EXPECT_EQ(listDequeue(list.get()), &a);
    EXPECT_EQ(listDequeue(list.get()), &b);
    // Taking the last element must clear both ends, or the next enqueue would link to an element
    // that is gone.
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    listEnqueue(list.get(), &c);
    EXPECT_EQ(list->head, list->tail);
    // Pushes go in front of the queued c, so the pops give b, a and then c.
    listPush(list.get(), &a);
    listPush(list.get(), &b);
    EXPECT_EQ(listPop(list.get()), &b);
    EXPECT_EQ(listPop(list.get()), &a);
    EXPECT_EQ(listPop(list.get()), &c);
    EXPECT_EQ(listPop(list.get()), nullptr);
}

TEST(List, IterationPastTheEndStaysNull) {
    ListPtr list(listCreate());
    listAdd(list.get(), &a);
    ListElement* it = nullptr;
    EXPECT_EQ(listGetHead(list.get(), &it), &a);
    EXPECT_EQ(listGetNext(list.get(), &it), nullptr);
    // The iterator is null once the end is passed; further steps accept that and do not return to
    // the tail.
    EXPECT_EQ(listGetNext(list.get(), &it), nullptr);
    EXPECT_EQ(listGetPrev(list.get(), &it), nullptr);
}

int destroyed = 0;
void countDestroy(void*) { ++destroyed; }

TEST(List, DestroyAppliesTheDestroyFunctionOnlyWhenSet) {
    destroyed = 0;
    List* plain = listCreate();
    listAdd(plain, &a);
    EXPECT_EQ(listDestroy(plain), 1);
    EXPECT_EQ(destroyed, 0);
    List* owning = listCreate();
    listSetDestroyFunc(owning, countDestroy);
    listAdd(owning, &a);
    listAdd(owning, &b);
    listDestroy(owning);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(listDestroy(nullptr), 1);

    // The parser's attribute lists own their pairs.
    List* attributes = listCreate();
    listSetDestroyFunc(attributes, nvpairDestroyData);
    NVPair* pair = nvpairCreate();
    nvpairSetName(pair, "Name");
    nvpairSetValue(pair, "cluster1");
    listAdd(attributes, pair);
    listDestroy(attributes);  // leak-checked under the sanitizers
}

TEST(NVPair, SettersKeepTheirOwnLatestCopy) {
    NVPair* pair = nvpairCreate();
    EXPECT_EQ(nvpairGetName(pair), nullptr);
    std::string text = "first";
    nvpairSetName(pair, text.c_str());
    nvpairSetName(pair, "second");
    text = "changed";
    EXPECT_STREQ(nvpairGetName(pair), "second");
    EXPECT_TRUE(nvpairSetValue(pair, "v"));
    EXPECT_STREQ(nvpairGetValue(pair), "v");
    EXPECT_EQ(nvpairDestroy(pair), 1);
    EXPECT_EQ(nvpairDestroy(nvpairCreate()), 1);
    EXPECT_EQ(nvpairDestroy(nullptr), 1);
}

TEST(Mutex, SerialisesAListUnderContention) {
    Mutex* mutex = mutexCreate();
    ListPtr queue(listCreate());
    std::atomic<int> taken{0};
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                {
                    // The inner braces give the lock back before the second guard asks for it, so
                    // other threads can come in between.
                    MutexGuard guard(mutex);
                    listEnqueue(queue.get(), &a);
                }
                MutexGuard guard(mutex);
                // This cannot find the queue empty: each thread adds before it takes, so finished
                // enqueues outnumber finished dequeues here, and the total is 8 * 5000 = 40000.
                if (listDequeue(queue.get())) ++taken;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), THREADS * PER_THREAD);
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);
    mutexDestroy(mutex);
}

}  // namespace
