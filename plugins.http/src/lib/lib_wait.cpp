#include "lib_wait.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

namespace {

int pollWait(int fd, short events, int timeoutMs) {
    pollfd pfd = {fd, events, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Set once at start-up by the web server's adapter, read by every wait.
std::atomic<OvWaitHook> installedHook{nullptr};

}  // namespace

void ovSetWaitHook(OvWaitHook hook) { installedHook.store(hook, std::memory_order_release); }

int ovWaitFd(int fd, short events, int timeoutMs) {
    OvWaitHook hook = installedHook.load(std::memory_order_acquire);
    return hook ? hook(fd, events, timeoutMs) : pollWait(fd, events, timeoutMs);
}
