#include "ap13_child.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "ap13_event_loop.h"
#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"
#include "http1_io.h"

namespace ap13 {

namespace {

// Connections one process holds at most (waiting for heads, served and
// lingering), so that a flood of slow browsers meets the listen queue rather
// than the descriptor limit.
size_t connectionCapacity() {
    rlimit files{};
    size_t byFiles = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<size_t>(files.rlim_cur) / 2
                         : 4096;
    return std::max<size_t>(16, std::min<size_t>(4096, byFiles));
}

// Everything the process's threads share; it outlives loop threads that a
// hard stop leaves behind in a module.
struct ServingState {
    LoopShared shared;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;

    void threadEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        done.notify_all();
    }
    void stopAll(bool hard) {
        for (auto& l : loops) l->stop(hard);
    }
    void cutAll() {
        for (auto& l : loops) l->cutConnections();
    }
};

// Threads the process starts take no signals: its main thread, or its only
// loop through a signalfd, waits for them.
template <typename Start>
void withSignalsBlocked(Start start) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void startThreads(const std::shared_ptr<ServingState>& state) {
    state->running = static_cast<int>(state->loops.size());
    withSignalsBlocked([&] {
        for (auto& loop : state->loops)
            std::thread([state, l = loop.get()] {
                l->run();
                state->threadEnded();
            }).detach();
    });
}

sigset_t stopSignals() {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&wanted, s);
    return wanted;
}

// What the stop signals ask of the loops, and when.
struct StopPlan {
    int stopSignal = 0;
    bool cut = false;
    http1::Clock::time_point cutAt = http1::Clock::time_point::max();
    http1::Clock::time_point giveUpAt = http1::Clock::time_point::max();

    void onSignal(int sig, ServingState& state, const HostConfig& config) {
        if (!stopSignal || sig != SIGUSR1) stopSignal = sig;  // a stop signal overrides a graceful one
        state.shared.stopping = true;
        state.stopAll(false);
        // A restart gives what was accepted Timeout to finish; a stop
        // cuts every connection at once.
        if (sig == SIGHUP)
            cutAt = std::min(cutAt, http1::deadlineAfterMs(config.timeout * 1000L));
        else if (sig != SIGUSR1)
            cutAt = http1::Clock::now();
    }
    // Cuts every connection once the time has come; true when it did.
    bool cutWhenDue(ServingState& state, bool inParent) {
        if (cut || cutAt == http1::Clock::time_point::max() || http1::Clock::now() < cutAt) return false;
        cut = true;
        state.cutAll();
        state.stopAll(true);
        // Requests busy inside a module get a while to finish.
        giveUpAt = http1::Clock::now() + std::chrono::seconds(inParent ? 30 : 3);
        return true;
    }
};

void logStillBusy(int threads) {
    ap_log_error(APLOG_MARK, APLOG_WARNING | APLOG_NOERRNO, hostState().server,
                 "ap13d: %d serving threads still busy at shutdown", threads);
}

// Several loops, each on a thread of its own: the main thread waits for
// the signals and carries out the plan.
int superviseThreads(const std::shared_ptr<ServingState>& state, bool inParent) {
    startThreads(state);
    const sigset_t wanted = stopSignals();
    StopPlan plan;
    for (;;) {
        timespec wait{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&wanted, nullptr, &wait);
        if (sig > 0) plan.onSignal(sig, *state, hostState().config);
        plan.cutWhenDue(*state, inParent);
        std::unique_lock<std::mutex> lock(state->mutex);
        if (plan.stopSignal && state->running == 0) break;
        if (http1::Clock::now() > plan.giveUpAt) {
            logStillBusy(state->running);
            break;
        }
    }
    return plan.stopSignal;
}

// Once the connections are cut, a request that a module holds up keeps the
// only loop from ending: a watcher gives it its while, then ends a serving
// child as the main thread of several loops would (a single-process host
// only says so, as it has no way back into its main loop).
class GiveUpWatch {
public:
    ~GiveUpWatch() { finish(); }
    void start(http1::Clock::time_point at, pool* pchild, bool inParent) {
        withSignalsBlocked([&] {
            thread_ = std::thread([this, at, pchild, inParent] {
                std::unique_lock<std::mutex> lock(mutex_);
                if (done_.wait_until(lock, at, [this] { return finished_; })) return;
                logStillBusy(1);
                if (inParent) return;
                runChildExit(hostState().server, pchild);
                std::fflush(nullptr);
                _exit(0);
            });
        });
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// One loop, on the main thread, so that the process has one thread while
// it serves (the kernel then takes no reference on a file per system call,
// and the C library skips its locks and cancellation points): the loop
// takes the signals from a signalfd.  False when there is no signalfd.
bool superviseOwnLoop(ServingState& state, pool* pchild, bool inParent, int& stopSignal) {
    const sigset_t wanted = stopSignals();
    const int signalFd = signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) return false;
    EventLoop& loop = *state.loops.front();
    StopPlan plan;
    GiveUpWatch watch;
    loop.superviseWith(signalFd, [&](bool signalled) {
        signalfd_siginfo info;
        while (signalled && read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            plan.onSignal(static_cast<int>(info.ssi_signo), state, hostState().config);
        if (plan.cutWhenDue(state, inParent)) watch.start(plan.giveUpAt, pchild, inParent);
        return plan.cut ? http1::Clock::time_point::max() : plan.cutAt;
    });
    loop.run();
    watch.finish();
    close(signalFd);
    stopSignal = plan.stopSignal;
    return true;
}

}  // namespace

int runServingProcess(const std::vector<Listener>& listeners, int childNum, bool inParent) {
    HostState& hs = hostState();
    pool* pchild = ap_make_sub_pool(hs.pconf);
    runChildInit(hs.server, pchild);
    // Every wait of a request, the host's own included, suspends its fiber.
    http1::setWaitHook(&EventLoop::waitIo);

    auto state = std::make_shared<ServingState>();
    state->shared.capacity = connectionCapacity();
    std::vector<LoopListener> listenFds;
    for (const auto& l : listeners) listenFds.push_back(LoopListener{l.fd, l.where.tls});
    const int loops = std::max(1, hs.config.loopThreadsPerChild);
    const int fibersPerLoop = (hs.config.threadsPerChild + loops - 1) / loops;
    for (int i = 0; i < loops; ++i)
        state->loops.push_back(std::make_unique<EventLoop>(listenFds, state->shared, fibersPerLoop, childNum));

    int stopSignal = 0;
    if (loops != 1 || !superviseOwnLoop(*state, pchild, inParent, stopSignal))
        stopSignal = superviseThreads(state, inParent);
    runChildExit(hs.server, pchild);
    bool allDone;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        allDone = state->running == 0;
    }
    if (allDone) ap_destroy_pool(pchild);
    return stopSignal;
}

}  // namespace ap13
