// Objects a thread gave back, kept for its next requests: up to what one
// thread uses at once (an event loop may have a few hundred requests under
// way), the rest freed, and none once the thread's list has gone at the
// thread's end.  Take gives null when none is kept; the caller makes a new
// one.  The owner clears the list when a burst is over.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "http1_spare_counts.h"

namespace http1 {

template <class T, size_t KeptAtMost>
class SpareList {
public:
    SpareList() = default;
    SpareList(const SpareList&) = delete;
    SpareList& operator=(const SpareList&) = delete;
    ~SpareList() {
        clear();
        gone_ = true;
    }

    std::unique_ptr<T> take() { return count_ ? std::move(kept_[--count_]) : nullptr; }
    void give(std::unique_ptr<T> object) {
        if (!gone_ && count_ < KeptAtMost) kept_[count_++] = std::move(object);
    }
    void clear() {
        while (count_ > 0) kept_[--count_].reset();
    }

private:
    std::array<std::unique_ptr<T>, KeptAtMost> kept_{};
    size_t count_ = 0;
    bool gone_ = false;
};

}  // namespace http1
