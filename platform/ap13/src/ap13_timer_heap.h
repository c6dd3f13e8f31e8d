// The deadlines of one event loop: a binary min-heap of entries that know
// their own place in it, so that arming, moving and disarming a deadline
// allocate nothing and cost a few swaps.  Every request arms and disarms a
// handful of them (its connection's time-outs, each wait for a back end),
// so a node-based map would allocate and free on every one.  The heap holds
// each deadline next to its entry's address: comparisons read the heap's
// own array, not entries scattered over connection records and fiber
// stacks, which with many connections are seldom in the cache.
#pragma once

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include "http1_io.h"

namespace ap13 {

struct TimerEntry {
    static constexpr size_t notArmed = static_cast<size_t>(-1);
    http1::Clock::time_point when{};
    size_t at = notArmed;  // index in the heap while armed
    bool armed() const { return at != notArmed; }
};

class TimerHeap {
public:
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    TimerEntry& top() const { return *heap_.front().entry; }

    // Arms `e` for `when`, moving it if it was armed already.
    void arm(TimerEntry& e, http1::Clock::time_point when) {
        if (!e.armed()) {
            e.when = when;
            e.at = heap_.size();
            heap_.push_back(Slot{when, &e});
            up(e.at);
            return;
        }
        const bool earlier = when < e.when;
        e.when = when;
        heap_[e.at].when = when;
        earlier ? up(e.at) : down(e.at);
    }

    void disarm(TimerEntry& e) {
        if (!e.armed()) return;
        const size_t at = e.at;
        assert(heap_[at].entry == &e);
        const Slot last = heap_.back();
        heap_.pop_back();
        e.at = TimerEntry::notArmed;
        if (last.entry == &e) return;
        place(at, last);
        up(at);
        down(last.entry->at);
    }

private:
    struct Slot {
        http1::Clock::time_point when;
        TimerEntry* entry;
    };

    void place(size_t at, const Slot& s) {
        heap_[at] = s;
        s.entry->at = at;
    }
    void up(size_t at) {
        const Slot s = heap_[at];
        while (at > 0) {
            const size_t parent = (at - 1) / 2;
            if (!(s.when < heap_[parent].when)) break;
            place(at, heap_[parent]);
            at = parent;
        }
        place(at, s);
    }
    void down(size_t at) {
        const Slot s = heap_[at];
        const size_t n = heap_.size();
        for (;;) {
            size_t child = 2 * at + 1;
            if (child >= n) break;
            if (child + 1 < n && heap_[child + 1].when < heap_[child].when) ++child;
            if (!(heap_[child].when < s.when)) break;
            place(at, heap_[child]);
            at = child;
        }
        place(at, s);
    }

    std::vector<Slot> heap_;
};

}  // namespace ap13
