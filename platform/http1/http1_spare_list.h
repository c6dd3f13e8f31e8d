// Objects a thread gave back, kept for its next requests: up to what one
// thread uses at once (an event loop may have a few hundred requests under
// way), the rest freed, and none once the thread's list has gone at the
// thread's end.  `Held` owns what it holds and is empty when made by
// default (a unique_ptr, a std::string): take gives an empty one when none
// is kept, and the caller makes a new one.  The owner clears the list when
// a burst is over.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace http1 {

template <class Held, size_t KeptAtMost>
class SpareList {
public:
    SpareList() = default;
    SpareList(const SpareList&) = delete;
    SpareList& operator=(const SpareList&) = delete;
    ~SpareList() {
        clear();
        gone_ = true;
    }

    Held take() { return count_ ? std::move(kept_[--count_]) : Held{}; }
    void give(Held object) {
        if (!gone_ && count_ < KeptAtMost) kept_[count_++] = std::move(object);
    }
    void clear() {
        // Moved out into a temporary, which frees it: assigning an empty one
        // would let a string keep its room.
        while (count_ > 0) Held(std::move(kept_[--count_]));
    }

private:
    std::array<Held, KeptAtMost> kept_{};
    size_t count_ = 0;
    bool gone_ = false;
};

}  // namespace http1
