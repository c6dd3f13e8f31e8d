// The spare list the host keeps a request's reusable objects in: what is
// given back is what the next take gets (its room with it), nothing beyond
// the bound is kept, and a clear frees what is kept, for owned buffers and
// for strings alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http1_spare_list.h"

namespace {

TEST(SpareList, GivesBackWhatWasKeptNewestFirstAndEmptyWhenNone) {
    http1::SpareList<std::unique_ptr<int>, 4> spares;
    EXPECT_EQ(spares.take(), nullptr);
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    int* firstAt = first.get();
    int* secondAt = second.get();
    spares.give(std::move(first));
    spares.give(std::move(second));
    EXPECT_EQ(spares.take().get(), secondAt);
    EXPECT_EQ(spares.take().get(), firstAt);
    EXPECT_EQ(spares.take(), nullptr);
}

TEST(SpareList, KeepsNoMoreThanItsBound) {
    http1::SpareList<std::unique_ptr<int>, 2> spares;
    for (int i = 0; i < 3; ++i) spares.give(std::make_unique<int>(i));
    EXPECT_NE(spares.take(), nullptr);
    EXPECT_NE(spares.take(), nullptr);
    EXPECT_EQ(spares.take(), nullptr);
}

TEST(SpareList, AStringComesBackWithItsRoom) {
    http1::SpareList<std::string, 4> spares;
    std::string wire(1000, 'x');
    wire.clear();
    const char* room = wire.data();
    const size_t capacity = wire.capacity();
    spares.give(std::move(wire));
    std::string again = spares.take();
    EXPECT_EQ(again.data(), room);
    EXPECT_EQ(again.capacity(), capacity);
}

// Strings whose heap blocks are counted: a clear must free the kept
// strings' rooms, not leave them in the slots.
size_t liveBlocks = 0;

template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n) {
        ++liveBlocks;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        --liveBlocks;
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
};

using CountedString = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;

TEST(SpareList, AClearFreesTheKeptStringsRooms) {
    {
        http1::SpareList<CountedString, 4> spares;
        for (int i = 0; i < 3; ++i) {
            CountedString wire(1000, 'x');
            wire.clear();
            spares.give(std::move(wire));
        }
        EXPECT_EQ(liveBlocks, 3u);
        spares.clear();
        EXPECT_EQ(liveBlocks, 0u);
    }
    EXPECT_EQ(liveBlocks, 0u);
}

}  // namespace
