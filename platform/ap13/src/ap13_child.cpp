#include "ap13_child.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ap13_connection.h"
#include "ap13_io.h"
#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"

namespace ap13 {

namespace {

struct Workers {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

void acceptLoop(const std::vector<Listener> &listeners, const ServeEnv &env, Workers &workers)
{
    std::vector<pollfd> fds;
    for (const auto &l : listeners)
        fds.push_back(pollfd{l.fd, POLLIN, 0});
    fds.push_back(pollfd{env.wakeFd, POLLIN, 0});
    while (!env.stopping->load()) {
        for (auto &p : fds)
            p.revents = 0;
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        if (fds.back().revents)
            break;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0)
                continue;  // another thread or process took it
            sockaddr_in local{};
            len = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
            serveConnection(fd, peer, local, env);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(workers.mutex);
    --workers.running;
    workers.done.notify_all();
}

}  // namespace

int runServingProcess(const std::vector<Listener> &listeners, int childNum, bool inParent)
{
    HostState &hs = hostState();
    pool *pchild = ap_make_sub_pool(hs.pconf);
    runChildInit(hs.server, pchild);

    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto registry = std::make_shared<ConnectionRegistry>();
    auto workers = std::make_shared<Workers>();
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ServeEnv env;
    env.wakeFd = wake;
    env.stopping = stopping.get();
    env.registry = registry.get();
    env.childNum = childNum;

    // Threads take no signals: the process's main thread waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    workers->running = hs.config.threadsPerChild;
    for (int i = 0; i < hs.config.threadsPerChild; ++i)
        std::thread([&listeners, env, stopping, registry, workers] { acceptLoop(listeners, env, *workers); })
            .detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&wanted, s);
    int stopSignal = 0;
    bool hard = false;
    auto hardDeadline = Clock::now();
    for (;;) {
        timespec wait{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&wanted, nullptr, &wait);
        if (sig > 0) {
            if (!stopSignal || sig != SIGUSR1)
                stopSignal = sig;  // a stop signal overrides a graceful one
            stopping->store(true);
            uint64_t one = 1;
            ssize_t ignored = write(wake, &one, sizeof one);
            (void)ignored;
            if (sig != SIGUSR1 && !hard) {
                hard = true;
                registry->shutdownAll();
                // Threads busy inside a module get a while to finish.
                hardDeadline = Clock::now() + std::chrono::seconds(inParent ? 30 : 3);
            }
        }
        std::unique_lock<std::mutex> lock(workers->mutex);
        if (stopSignal && workers->running == 0)
            break;
        if (hard && Clock::now() > hardDeadline) {
            ap_log_error(APLOG_MARK, APLOG_WARNING | APLOG_NOERRNO, hs.server,
                         "ap13d: %d threads still busy at shutdown", workers->running);
            break;
        }
    }
    runChildExit(hs.server, pchild);
    bool allDone;
    {
        std::lock_guard<std::mutex> lock(workers->mutex);
        allDone = workers->running == 0;
    }
    if (allDone) {
        ap_destroy_pool(pchild);
        close(wake);
    }
    return stopSignal;
}

}  // namespace ap13
