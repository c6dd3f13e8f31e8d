// The process behind the correlators: its id and measuring time, both
// cached, the request counter, and this machine's address.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib_mutex.h"
#include "ov_common.h"
#include "ov_log.h"
#include "ov_reqmetrics.h"
#include "ov_reqmetrics_process.h"

namespace {

constexpr int32_t UNKNOWN = -1;

std::atomic<int64_t> startTime{0};
std::atomic<int32_t> firstPid{UNKNOWN};
uint64_t requestCounter = 0;  // guarded by reqMetricsMutex

std::atomic<int32_t> cachedPid{UNKNOWN};
std::atomic<int64_t> cachedProcessTime{UNKNOWN};

// Web-server children are forked from the process that loaded the
// configuration: a child must not report its parent's id or time.
void forgetProcess() {
    cachedPid.store(UNKNOWN, std::memory_order_relaxed);
    cachedProcessTime.store(UNKNOWN, std::memory_order_relaxed);
}

const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, forgetProcess);

}  // namespace

void reqMetricsNoteRecordCreated() {
    int64_t unset = 0;
    startTime.compare_exchange_strong(unset, getTimeMillis());
    firstPid.store(getCurrentPID());
}

int32_t reqMetricsFirstPid() { return firstPid.load(); }

int64_t reqMetricsGetStartTime() { return startTime.load(); }

uint64_t reqMetricsGetRequestCounter() {
    MutexGuard guard(reqMetricsMutex);
    return requestCounter++;
}

int32_t getCurrentPID() { return static_cast<int32_t>(getpid()); }

int32_t getMyProcessID() {
    (void)forkHandlerInstalled;
    int32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == UNKNOWN) {
        pid = getCurrentPID();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Every correlator of a process carries the same time: the metrics start
// time in the process that created the record, the time of the first
// measured request in any other.  Two threads may both compute it first;
// the first stored value wins.
int64_t getMyProcessTime() {
    int64_t time = cachedProcessTime.load(std::memory_order_relaxed);
    if (time != UNKNOWN) return time;
    int64_t computed = getCurrentPID() == firstPid.load() ? startTime.load() : getTimeMillis();
    int64_t expected = UNKNOWN;
    if (cachedProcessTime.compare_exchange_strong(expected, computed)) return computed;
    return expected;
}

int64_t getTimeMillis() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

char* getIP(const char* hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(hostName, nullptr, &hints, &results);
    if (rc != 0) {
        OV_LOG_ERROR("ov_reqmetrics: getIP: Failed to get address for [%s], ret %d", logText(hostName), rc);
        return nullptr;
    }
    char* ip = nullptr;
    for (const addrinfo* result = results; result && !ip; result = result->ai_next) {
        char text[1025];
        if (getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
            OV_LOG_ERROR("ov_reqmetrics: getIP: Failed to get IP");
            continue;
        }
        ip = strdup(text);
    }
    freeaddrinfo(results);
    if (!ip) OV_LOG_ERROR("ov_reqmetrics: getIP: Failed to get IP for [%s]", logText(hostName));
    return ip;
}
