// Stackful fibers for requests: a request runs on one from a complete head
// to the end of its answer, and every wait of it (for the browser or for a
// module's back end) suspends the fiber instead of the thread.  A fiber
// runs on the thread that created it only, and only while that thread's
// event loop resumes it.
#pragma once

#include <cstddef>
#include <functional>

namespace ap13 {

// A stack reserved with mmap, with a guard page below it: only the pages a
// request touches become resident, and an overflow faults at once instead
// of writing over other memory.
class FiberStack {
public:
    explicit FiberStack(size_t usable);
    ~FiberStack();
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;

    bool valid() const { return base_ != nullptr; }
    char* top() const { return base_ + reserved_; }
    char* bottom() const { return base_ + guard_; }
    size_t usable() const { return reserved_ - guard_; }

private:
    char* base_ = nullptr;
    size_t reserved_ = 0;
    size_t guard_ = 0;
};

// A fiber that runs task after task: between tasks it is idle and may be
// given the next one, so that stacks are reused rather than mapped anew.
class Fiber {
public:
    explicit Fiber(size_t stackSize);
    // Only an idle fiber may be destroyed.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    bool valid() const { return stack_.valid(); }
    bool idle() const { return !task_; }
    // Gives an idle fiber its next task; resume() runs it.
    void assign(std::function<void()> task) { task_ = std::move(task); }
    // Runs the fiber on the calling thread until it suspends or its task ends.
    void resume();

    // From inside a fiber: back to the code that resumed it.
    static void suspend();
    // The fiber running on this thread, or null outside every fiber.
    static Fiber* current();

    // The stack size requests get: enough for the modules this project
    // ships (the plug-in's deepest path stays well below it), more with the
    // sanitizers' larger frames.
    static size_t defaultStackSize();

private:
    struct Switch;
    static void entry(void* transfer);
    void runTasks();
    void switchOut();

    FiberStack stack_;
    void* context_ = nullptr;  // where the fiber continues
    void* caller_ = nullptr;   // where the resumer continues
    std::function<void()> task_;
    bool exiting_ = false;
    // Sanitizer bookkeeping (unused in plain builds).
    void* tsanFiber_ = nullptr;
    void* tsanCaller_ = nullptr;
    void* asanFakeStack_ = nullptr;
    const void* callerStackBottom_ = nullptr;
    size_t callerStackSize_ = 0;
};

}  // namespace ap13
