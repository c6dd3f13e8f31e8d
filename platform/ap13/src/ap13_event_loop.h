// One serving thread: an epoll loop that accepts on the inherited listeners,
// holds every connection between requests (an idle kept-alive connection
// costs a descriptor and a small record, no thread and no fiber) and runs
// each request whose head has arrived on a pooled fiber.  A fiber's waits
// for the browser and for a module's descriptors (ap_wait_io) suspend it and
// resume it here on readiness or time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ap13_connection.h"
#include "ap13_fd_table.h"
#include "ap13_fiber.h"
#include "ap13_record_slab.h"
#include "ap13_timer_heap.h"
#include "http1_io.h"

namespace ap13 {

// An inherited listening socket; a TLS one hands every connection to the
// handshake first.
struct LoopListener {
    int fd = -1;
    bool tls = false;
};

// What the loops of one process share.
struct LoopShared {
    std::atomic<bool> stopping{false};  // no keep-alive, no accepting
    std::atomic<size_t> alive{0};       // connections of the process
    size_t capacity = 4096;             // connections the process holds at most
};

class EventLoop {
public:
    EventLoop(std::vector<LoopListener> listeners, LoopShared& shared, int fiberLimit, int childNum);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Serves until stopped and every connection is gone (or, stopped hard,
    // until no request is left running).
    void run();
    // From any thread: gracefully (accept no more, close what is idle,
    // answer the rest) or cutting everything.
    void stop(bool hard);
    // From any thread: shuts every connection of the loop down.
    void cutConnections() { registry_.shutdownAll(); }

    // A process's only loop, run on its main thread, also takes the stop
    // signals: signalFd is watched, and supervise runs after every round of
    // events (told whether the signals' descriptor was ready) and returns
    // when it wants to run again at the latest (time_point::max() for no
    // time of its own).
    using Supervisor = std::function<http1::Clock::time_point(bool signalled)>;
    void superviseWith(int signalFd, Supervisor supervise);

    // poll(2) on one descriptor from a request fiber of this thread's loop,
    // suspending the fiber; a plain poll elsewhere.
    static int waitIo(int fd, short events, int timeoutMs);

    struct Watched;
    struct Timed;
    struct Conn;
    struct IoWait;
    struct ForeignFd;

private:
    void acceptReady();
    void onConnEvents(Conn& c, uint32_t events);
    void readHead(Conn& c);
    void continueHandshake(Conn& c);
    void drainLinger(Conn& c);
    void onTimer(Conn& c);
    void dispatch(Conn& c, bool headTimedOut);
    void assignServing(Conn& c, Fiber& fiber);
    void runFiber(Fiber* fiber);
    void afterServing(Conn& c, AfterServing after);
    void takeStopRequests();
    void drop(Conn& c);
    void forgetYoung(Conn& c);
    void expireYoung();
    void coolDown(Conn& c);
    void expireWarm();
    void closeIdleConnections();
    void updateListening();
    bool roomToAccept() const;
    int waitOnFiber(int fd, short events, int timeoutMs);
    ForeignFd& foreignFor(int fd);
    bool keepRegistered(ForeignFd& f, int fd);
    bool armForeign(ForeignFd& f, int fd, uint32_t want);
    void armTimer(Timed& t, http1::Clock::time_point when);
    void disarmTimer(Timed& t);
    void runTimers();
    int epollTimeoutMs() const;
    Fiber* freeFiber();
    void keepOrRelease(Fiber* fiber);
    void releaseIdleFibers();
    bool finished() const;

    const std::vector<LoopListener> listeners_;
    LoopShared& shared_;
    const HostConfig& cfg_;
    const int fiberLimit_;
    ServeEnv env_;
    ConnectionRegistry registry_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> hardRequested_{false};
    bool stopping_ = false;
    bool hard_ = false;
    bool listening_ = false;
    bool acceptPending_ = false;
    int signalFd_ = -1;
    Supervisor supervise_;
    http1::Clock::time_point superviseAt_ = http1::Clock::time_point::max();
    http1::Clock::time_point acceptPausedUntil_{};
    http1::Clock::time_point roundNow_{};  // read once a round, for what is due

    // The connections' records, together on pages of their own (declared
    // before everything that holds them).
    TypedSlab<Conn> connSlab_;
    using ConnPtr = TypedSlab<Conn>::Ptr;
    std::vector<ConnPtr> conns_;  // by descriptor
    FdTable<ForeignFd> foreign_;  // by descriptor
    size_t connCount_ = 0;
    std::deque<Conn*> young_;  // accepted lately, no request yet
    std::deque<Conn*> ready_;  // a head has arrived, no fiber free yet
    struct WarmEntry {
        http1::Clock::time_point until;
        int fd;
        uint64_t serial;
    };
    std::deque<WarmEntry> warm_;  // answered lately (entries may be stale)
    int warmCount_ = 0;
    uint64_t serials_ = 0;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    struct IdleFiber {
        Fiber* fiber;
        http1::Clock::time_point since;
    };
    std::deque<IdleFiber> idleFibers_;  // the most recently idle at the back
    int busyFibers_ = 0;
    bool trimPending_ = false;  // fibers were released; trim once no request runs
    TimerHeap timers_;
    Conn* served_ = nullptr;  // set by a fiber that has finished its task
    std::vector<ConnPtr> graveyard_;
};

}  // namespace ap13
