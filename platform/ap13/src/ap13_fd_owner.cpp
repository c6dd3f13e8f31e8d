#include "ap13_fd_owner.h"

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace ap13 {

namespace {

// Sized once for the descriptor limit (capped); calloc'ed pages are only
// touched, and so only resident, where descriptors are in use.
class OwnerTable {
public:
    OwnerTable() {
        rlimit lim{};
        size_t n = 65536;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) n = lim.rlim_cur;
        size_ = n < maxSlots ? n : maxSlots;
        slots_.reset(new std::atomic<EventLoop*>[size_]());
    }
    std::atomic<EventLoop*>* at(int fd) const {
        return fd >= 0 && static_cast<size_t>(fd) < size_ ? &slots_[static_cast<size_t>(fd)] : nullptr;
    }

private:
    static constexpr size_t maxSlots = size_t{1} << 20;
    size_t size_ = 0;
    std::unique_ptr<std::atomic<EventLoop*>[]> slots_;
};

// Never destroyed: closes still come while the process exits.
OwnerTable& table() {
    static OwnerTable* t = new OwnerTable;
    return *t;
}

}  // namespace

EventLoop* fdOwner(int fd) {
    auto* slot = table().at(fd);
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

bool claimFd(int fd, EventLoop* loop) {
    auto* slot = table().at(fd);
    if (!slot) return false;
    slot->store(loop, std::memory_order_release);
    return true;
}

void forgetFd(int fd) {
    if (auto* slot = table().at(fd)) slot->store(nullptr, std::memory_order_release);
}

void disownFd(int fd, EventLoop* loop) {
    if (auto* slot = table().at(fd)) slot->compare_exchange_strong(loop, nullptr, std::memory_order_acq_rel);
}

}  // namespace ap13
