#include "ap13_child.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

void startThreads(const std::shared_ptr<ServingState>& state) {
    // Threads take no signals: the process's main thread waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    state->running = static_cast<int>(state->loops.size());
    for (auto& loop : state->loops)
        std::thread([state, l = loop.get()] {
            l->run();
            state->threadEnded();
        }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    startThreads(state);

    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&wanted, s);
    int stopSignal = 0;
    bool cut = false;
    auto cutAt = http1::Clock::time_point::max();
    auto giveUpAt = http1::Clock::time_point::max();
    for (;;) {
        timespec wait{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&wanted, nullptr, &wait);
        if (sig > 0) {
            if (!stopSignal || sig != SIGUSR1) stopSignal = sig;  // a stop signal overrides a graceful one
            state->shared.stopping = true;
            state->stopAll(false);
            // A restart gives what was accepted Timeout to finish; a stop
            // cuts every connection at once.
            if (sig == SIGHUP)
                cutAt = std::min(cutAt, http1::deadlineAfterMs(hs.config.timeout * 1000L));
            else if (sig != SIGUSR1)
                cutAt = http1::Clock::now();
        }
        if (!cut && http1::Clock::now() >= cutAt) {
            cut = true;
            state->cutAll();
            state->stopAll(true);
            // Requests busy inside a module get a while to finish.
            giveUpAt = http1::Clock::now() + std::chrono::seconds(inParent ? 30 : 3);
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        if (stopSignal && state->running == 0) break;
        if (http1::Clock::now() > giveUpAt) {
            ap_log_error(APLOG_MARK, APLOG_WARNING | APLOG_NOERRNO, hs.server,
                         "ap13d: %d serving threads still busy at shutdown", state->running);
            break;
        }
    }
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
