/*
 * Runs tasks on separately mapped stacks and moves between them and the resuming code with Boost's
 * fcontext jumps. The first resume() lands in entry(), which stays in the runTasks() loop; later
 * ones continue inside switchOut(). Every jump uses up the handle it jumps to and yields a new one
 * for the side just left, so both sides store it before the next switch.
 */
#include "ap13_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#include "ap13_sanitizers.h"

namespace ap13 {

namespace ctx = boost::context::detail;

namespace {

thread_local Fiber* runningFiber = nullptr;

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, 8192 bytes.
size_t roundToPages(size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

}  // namespace

FiberStack::FiberStack(size_t usable) {
    guard_ = pageSize();
    reserved_ = roundToPages(usable) + guard_;
    void* p = mmap(nullptr, reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return;
    // Stacks grow downwards, so the lowest page is the guard. base_ is set only once this has
    // succeeded, and valid() relies on that.
    if (mprotect(p, guard_, PROT_NONE) != 0) {
        munmap(p, reserved_);
        return;
    }
    base_ = static_cast<char*>(p);
}

FiberStack::~FiberStack() {
    if (!base_) return;
    // Frames left poisoned must not haunt whatever is mapped here next.
    unpoisonMemory(bottom(), usable());
    munmap(base_, reserved_);
}

size_t Fiber::defaultStackSize() {
#if defined(AP13_ASAN) || defined(AP13_TSAN)
    return 1024 * 1024;
#else
    return 256 * 1024;
#endif
}

// The sanitizers' view of a switch: which stack is left and which entered.
struct Fiber::Switch {
    static void intoFiber(Fiber& f) {
#ifdef AP13_TSAN
        f.tsanCaller_ = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(f.tsanFiber_, 0);
#endif
#ifdef AP13_ASAN
        __sanitizer_start_switch_fiber(&f.asanFakeStack_, f.stack_.bottom(), f.stack_.usable());
#else
        (void)f;
#endif
    }
    static void backInCaller(Fiber& f) {
#ifdef AP13_ASAN
        __sanitizer_finish_switch_fiber(f.asanFakeStack_, nullptr, nullptr);
#else
        (void)f;
#endif
    }
    static void outOfFiber(Fiber& f, bool forGood) {
#ifdef AP13_TSAN
        __tsan_switch_to_fiber(f.tsanCaller_, 0);
#endif
#ifdef AP13_ASAN
        // A null save slot tells ASan that the fiber won't return, so its fake stack can be freed.
        __sanitizer_start_switch_fiber(forGood ? nullptr : &f.asanFakeStack_, f.callerStackBottom_, f.callerStackSize_);
#else
        (void)f;
        (void)forGood;
#endif
    }
    static void backInFiber(Fiber& f, bool first) {
#ifdef AP13_ASAN
        // A first entry has no fake stack to restore. The resumer's stack bounds are recorded here
        // for the next outOfFiber().
        __sanitizer_finish_switch_fiber(first ? nullptr : f.asanFakeStack_, &f.callerStackBottom_, &f.callerStackSize_);
#else
        (void)f;
        (void)first;
#endif
    }
};

Fiber::Fiber(size_t stackSize) : stack_(stackSize) {
    if (!stack_.valid()) return;
    context_ = ctx::make_fcontext(stack_.top(), stack_.usable(), [](ctx::transfer_t t) { entry(&t); });
#ifdef AP13_TSAN
    tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
    if (!context_) return;
    // caller_ is first set in entry(), so null means the stack holds no frames to leave.
    if (caller_) {
        // Started: let it leave its stack for good, so that the sanitizers
        // forget it.
        exiting_ = true;
        resume();
    }
#ifdef AP13_TSAN
    __tsan_destroy_fiber(tsanFiber_);
#endif
}

void Fiber::entry(void* transfer) {
    auto* t = static_cast<ctx::transfer_t*>(transfer);
    auto* self = static_cast<Fiber*>(t->data);
    self->caller_ = t->fctx;
    Switch::backInFiber(*self, true);
    self->runTasks();
}

void Fiber::runTasks() {
    while (!exiting_) {
        if (task_) {
            task_();
            // Makes idle() true and destroys the task's captures before control returns to the
            // resumer. A task that is merely suspended keeps the fiber busy.
            task_ = nullptr;
        }
        if (exiting_) break;
        switchOut();
    }
    runningFiber = nullptr;
    Switch::outOfFiber(*this, true);
    ctx::jump_fcontext(caller_, nullptr);  // never comes back
}

void Fiber::resume() {
    Fiber* outer = runningFiber;
    runningFiber = this;
    Switch::intoFiber(*this);
    ctx::transfer_t t = ctx::jump_fcontext(context_, this);
    Switch::backInCaller(*this);
    context_ = t.fctx;
    // Restoring the previous value lets one fiber resume another.
    runningFiber = outer;
}

void Fiber::switchOut() {
    Switch::outOfFiber(*this, false);
    ctx::transfer_t t = ctx::jump_fcontext(caller_, nullptr);
    // The next resume() may come from a different place, so the old handle must not be reused.
    caller_ = t.fctx;
    Switch::backInFiber(*this, false);
}

void Fiber::suspend() {
    if (runningFiber) runningFiber->switchOut();
}

Fiber* Fiber::current() { return runningFiber; }

}  // namespace ap13
