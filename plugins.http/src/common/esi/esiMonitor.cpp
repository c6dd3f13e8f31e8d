// The life of the invalidation monitors: the set of monitors per server
// group, the servlet exchange that opens a monitor's connection, the thread
// that reads the servlet's messages, and the endings (connection lost,
// invalid message, ESI or the option switched off, the web server
// stopping).  Monitor threads are joined, never left behind: one that ended
// by itself is reaped at the next start or at shutdown.
#include "esiMonitor.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "esiMonitorInternal.h"
#include "esiResponse.h"
#include "esiRule.h"
#include "esiUtil.h"

// The monitors that count as serving their group. The lock guards the list and the inSet flag of
// its monitors. The set is made once and only ever emptied, so a monitor's set pointer stays valid
// for the monitor's whole life.
struct esiMonitors {
    std::mutex lock;
    std::list<esiMonitor*> monitors;  // in order of creation; not owned
};

namespace {

// A monitor thread and, while it runs, its monitor.
struct RunningMonitor {
    // The entry outlives its monitor: monitorEnd sets monitor to null and finished to true in one
    // step under runningMutex, and the thread object stays until reapFinished joins it.
    std::thread thread;
    esiMonitor* monitor = nullptr;
    bool finished = false;
};

std::atomic<bool> enabled{false};
std::atomic<esiMonitors*> monitorSet{nullptr};
std::atomic<esiMonitorWakeFunc> waker{nullptr};

// Guards the running list and its entries. Where both locks are held, the set's lock is taken
// first, as in esiMonitorStart and esiMonitorInit; monitorEnd releases the set's lock before it
// takes this one. The opposite order could deadlock.
std::mutex runningMutex;
std::condition_variable runningEnded;
// Never destroyed: a thread that could not be woken by a shutdown must not
// meet the list's destructor at the process's exit.
std::list<RunningMonitor>& running() {
    static auto* threads = new std::list<RunningMonitor>;
    return *threads;
}

// Bounds the wait of a shutdown for threads that cannot be woken.
constexpr std::chrono::seconds shutdownWait{10};

// The callback table must be in place before a monitor is started, since the pointer is
// dereferenced unchecked.
const EsiCallBacks& callbacks() { return *esiGetCallbacks(); }

// Takes the connection down before the request that carries it is destroyed. The monitor must
// already be out of the set and the running list, or not yet in them, because others reach it
// through those.
void monitorDestroy(esiMonitor* monitor) {
    if (!monitor) return;
    ESI_DEBUG("ESI: esiMonitorDestroy");
    if (monitor->request) {
        const int rc = callbacks().killESISocket(monitor->request);
        ESI_DEBUG("ESI: esiMonitorDestroy: return code from killsocket =%d=", rc);
        callbacks().requestDestroy(monitor->request);
    }
    delete monitor;
}

// Needs runningMutex: while it is held, monitorEnd cannot go on to destroy the request passed to
// the waker. The mark comes first, so that a thread coming out of its read already finds it set.
void wakeLocked(RunningMonitor& entry) {
    if (!entry.monitor) return;
    esiMonitorMarkDown(entry.monitor);
    if (esiMonitorWakeFunc wake = waker.load()) wake(entry.monitor->request);
}

// Joins the threads whose monitors have ended.
void reapFinished() {
    std::list<RunningMonitor> finished;
    {
        std::lock_guard<std::mutex> guard(runningMutex);
        auto& threads = running();
        for (auto it = threads.begin(); it != threads.end();) {
            // The successor is taken before the splice, which moves this node into the other list;
            // stepping on from it afterwards would walk the wrong list.
            auto next = std::next(it);
            if (it->finished) finished.splice(finished.end(), threads, it);
            it = next;
        }
    }
    // Joined without runningMutex, because a thread flagged as finished may still be closing its
    // connection, and starts and wake-ups should not have to wait for that.
    for (RunningMonitor& entry : finished)
        if (entry.thread.joinable()) entry.thread.join();
}

int countInGroupLocked(const esiMonitors* set, const std::string& group) {
    return static_cast<int>(std::count_if(set->monitors.begin(), set->monitors.end(),
                                          [&](const esiMonitor* m) { return m->groupName == group; }));
}

void blockAsynchronousSignals() {
    ESI_DEBUG("ESI: esiMonitorRun: Block the synchronous signals");
    // Everything is blocked except the signals a thread raises by its own fault, so signals sent
    // to the process are handled by the web server's other threads. The mask applies to the
    // calling thread alone.
    sigset_t signals;
    sigfillset(&signals);
    remove_sync_sigs(&signals);
    ESI_DEBUG("ESI: esiMonitorRun: Using pthread_sigmask for blocking signals");
    const int rc = pthread_sigmask(SIG_SETMASK, &signals, nullptr);
    ESI_DEBUG("ESI: esiMonitorRun: signal blocking - %d", rc);
}

// The end of a monitor: when it was its group's last one, nothing can tell
// this process about invalidations for that group any more, so whatever
// was cached for it must go.
void monitorEnd(esiMonitor* monitor) {
    ESI_WARN("ESI: esiMonitorRun: monitor for %s_%s terminating...", monitor->groupName.c_str(),
             monitor->serverName.c_str());
    if (esiMonitors* set = monitor->set) {
        std::lock_guard<std::mutex> guard(set->lock);
        // False after esiMonitorClean, which has already taken the monitor out; the caches are
        // then left as they are.
        if (monitor->inSet) {
            // Counted before the removal, so 1 means this monitor alone is left. With two monitors
            // in a group, the first to end counts 2 and keeps the caches, the second counts 1 and
            // invalidates them.
            const int count = countInGroupLocked(set, monitor->groupName);
            ESI_DEBUG("ESI: esiMonitorRun: Current number of monitors: '%d'", count);
            if (count == 1) {
                ESI_WARN("ESI: esiMonitorRun: Invalidating cache for %s_%s.", monitor->groupName.c_str(),
                         monitor->serverName.c_str());
                esiRulesCacheInvalidate();
                esiResponseCacheInvalidate();
            }
            set->monitors.remove(monitor);
            monitor->inSet = false;
        }
    }
    // Out of the running list before the connection goes, so that no waker
    // touches a request that is being destroyed.
    {
        std::lock_guard<std::mutex> guard(runningMutex);
        for (RunningMonitor& entry : running())
            if (entry.monitor == monitor) {
                entry.monitor = nullptr;
                entry.finished = true;
            }
    }
    monitorDestroy(monitor);
    runningEnded.notify_all();
}

// The thread's body. It owns the monitor from here on: monitorEnd deletes it, so nothing may use
// the pointer afterwards.
void esiMonitorRun(esiMonitor* monitor) {
    blockAsynchronousSignals();
    ESI_DEBUG("ESI: esiMonitorRun: entry");
    esiMonitorServe(monitor);
    monitorEnd(monitor);
}

int setUpServletRequest(esiMonitor* monitor, const char* group) {
    EsiCoreRequest* copy = monitor->request;
    if (callbacks().setRequestMethod(copy, "POST") != 0 || callbacks().setRequestScheme(copy, "http") != 0) {
        ESI_ERR("ESI: esiMonitorCreate: unable to set scheme for '%s'", group);
        return -1;
    }
    if (callbacks().setRequestUrl(copy, ESI_INVALIDATOR_PATH) != 0) {
        ESI_ERR("ESI: esiMonitorCreate: unable to set URL path for '%s'", group);
        return -1;
    }
    // The request body has no length known in advance, as replies are added for as long as the
    // connection lasts; chunked encoding allows that.
    if (callbacks().setRequestHeader(copy, "Transfer-Encoding", "chunked") != 0) {
        ESI_ERR("ESI: esiMonitorCreate: unable to set Transfer-Encoding header for '%s'", group);
        return -1;
    }
    if (callbacks().setRequestHeader(copy, "Connection", "Keep-Alive") != 0) {
        ESI_ERR("ESI: esiMonitorCreate: unable to set Connection header for '%s'", group);
        return -1;
    }
    callbacks().setRequestHeader(copy, "$OVRA", nullptr);
    callbacks().setRequestHeader(copy, "$OVRH", nullptr);
    return 0;
}

// The servlet exchange: a monitor with its connection open, or null.
esiMonitor* monitorConnect(esiMonitors* set, EsiCoreRequest* page) {
    const char* pageGroup = callbacks().getRequestServerGroup(page);
    ESI_DEBUG("ESI: esiMonitorCreate: server group '%s'", esiStrVal(pageGroup));
    // With monitorDestroy as the deleter, every early return below also closes the connection and
    // destroys the request copy. Only the release at the end passes the monitor on to the caller.
    std::unique_ptr<esiMonitor, void (*)(esiMonitor*)> monitor(new (std::nothrow) esiMonitor, monitorDestroy);
    if (!monitor) return nullptr;
    monitor->set = set;
    monitor->request = callbacks().myRequestCopy(page);
    if (!monitor->request) {
        ESI_ERR("ESI: esiMonitorCreate: unable to copy request for '%s'", esiStrVal(pageGroup));
        return nullptr;
    }
    try {
        monitor->groupName = esiStrVal(callbacks().getRequestServerGroup(monitor->request));
        monitor->out.reserve(ESI_MONITOR_OUT_CAPACITY);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const char* group = monitor->groupName.c_str();
    if (setUpServletRequest(monitor.get(), group) != 0) return nullptr;
    ESI_DEBUG("ESI: esiMonitorCreate: sending request to '%s' for server group '%s'", ESI_INVALIDATOR_PATH, group);
    if (callbacks().orvaneWriteRequestReadResponse(monitor->request, 0, 0) != 0) {
        ESI_ERR("ESI: esiMonitorCreate: unable to send request to '%s' for server group '%s'", ESI_INVALIDATOR_PATH,
                group);
        return nullptr;
    }
    // The page's own answer is left alone: a servlet that refuses is tried
    // again at the next page of the group.
    if (callbacks().getResponseStatus(monitor->request) != 200) {
        ESI_ERR("ESI: esiMonitorCreate: unable to talk to invalidator servlet '%s' for server group '%s'",
                ESI_INVALIDATOR_PATH, group);
        return nullptr;
    }
    // Known only after the exchange: the request names a group, and the server that answered it is
    // the one this connection leads to.
    const char* server = callbacks().getRequestServer(monitor->request);
    if (!server) {
        ESI_ERR(
            "ESI: esiMonitorCreate: unable to get the server name that handled the request to invalidator "
            "servlet '%s' for server group '%s'",
            ESI_INVALIDATOR_PATH, group);
        return nullptr;
    }
    try {
        monitor->serverName = server;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return monitor.release();
}

// Group and server must both match, so a server that answers for two groups gets a monitor for
// each.
bool alreadyMonitoredLocked(const esiMonitors* set, const esiMonitor* monitor) {
    return std::any_of(set->monitors.begin(), set->monitors.end(), [&](const esiMonitor* m) {
        return m->groupName == monitor->groupName && m->serverName == monitor->serverName;
    });
}

bool startThread(esiMonitor* monitor) {
    // Held until the thread object is stored in its entry. A monitor that ends at once waits for
    // this mutex in monitorEnd, so no entry is marked finished before its thread can be joined.
    std::lock_guard<std::mutex> guard(runningMutex);
    try {
        running().emplace_back();
        RunningMonitor& entry = running().back();
        entry.monitor = monitor;
        entry.thread = std::thread(esiMonitorRun, monitor);
    } catch (const std::exception&) {
        // The last entry is removed only if it is the one added here. When emplace_back itself
        // failed, the last entry belongs to another monitor and must stay.
        if (!running().empty() && running().back().monitor == monitor && !running().back().thread.joinable())
            running().pop_back();
        return false;
    }
    return true;
}

// Called with the set's lock held.  The new monitor is in the set, or null.
esiMonitor* esiMonitorCreate(esiMonitors* set, EsiCoreRequest* page) {
    esiMonitor* monitor = monitorConnect(set, page);
    if (!monitor) return nullptr;
    // Both pointers lead into the monitor's own strings, so they must not be used once it is
    // destroyed.
    const char* group = monitor->groupName.c_str();
    const char* server = monitor->serverName.c_str();
    if (alreadyMonitoredLocked(set, monitor)) {
        ESI_DEBUG("ESI: esiMonitorCreate: Persistent connection already exists to the server %s_%s", group, server);
        monitorDestroy(monitor);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiMonitorCreate: starting invalidation monitor thread for '%s_%s'", group, server);
    try {
        set->monitors.push_back(monitor);
    } catch (const std::bad_alloc&) {
        monitorDestroy(monitor);
        return nullptr;
    }
    // Set before the thread exists, since monitorEnd decides by this flag whether to count and
    // remove the monitor.
    monitor->inSet = true;
    if (!startThread(monitor)) {
        // The set's lock has been held since the push, so the last element is still this monitor.
        set->monitors.pop_back();
        monitorDestroy(monitor);
        return nullptr;
    }
    // The monitor cannot be gone yet even if its connection has already failed: its thread needs
    // the set's lock, which the caller holds, before it can destroy it.
    ESI_DEBUG("ESI: esiMonitorCreate: successfully created for '%s_%s'", group, server);
    return monitor;
}

int esiMonitorStart(esiMonitors* set, EsiCoreRequest* page) {
    std::string group;
    try {
        group = esiStrVal(callbacks().getRequestServerGroup(page));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int servers = callbacks().getRequestServerGroupNumberOfMarkedUpServers(page);
    std::lock_guard<std::mutex> guard(set->lock);
    int count = countInGroupLocked(set, group);
    ESI_DEBUG("ESI: esiMonitorStart: Number of monitors: '%d' Number of markedUp servers: '%d'", count, servers);
    if (count >= servers) {
        ESI_DEBUG("ESI: esiMonitorStart: monitor already started for all active servers in '%s'", group.c_str());
        return 0;
    }
    // With 3 servers up and 1 monitor there are two attempts. An attempt answered by a server that
    // already has a monitor is used up without adding one; the next page of the group tries again.
    for (int missing = servers - count; missing > 0; --missing)
        if (esiMonitorCreate(set, page)) ++count;
    ESI_DEBUG("ESI: esiMonitorStart: Current number of monitors: '%d'", count);
    return count == 0 ? -1 : 0;
}

// Ends every running monitor (in the set or not) and, with wait, joins the
// threads; true when none is left.
bool endAll(bool wait) {
    {
        std::lock_guard<std::mutex> guard(runningMutex);
        for (RunningMonitor& entry : running()) wakeLocked(entry);
    }
    // Without wait the result says nothing about the threads, which may still be running.
    if (!wait) return true;
    std::unique_lock<std::mutex> lock(runningMutex);
    // The predicate is checked before the first wait, so an empty list or one with only finished
    // entries returns at once. On a timeout the unfinished entries stay in the list.
    const bool allEnded = runningEnded.wait_for(lock, shutdownWait, [] {
        return std::all_of(running().begin(), running().end(), [](const RunningMonitor& e) { return e.finished; });
    });
    // reapFinished locks the same mutex, which is not recursive.
    lock.unlock();
    reapFinished();
    return allEnded;
}

}  // namespace

int esiMonitorInit(bool on) {
    ESI_TRACE("ESI: esiMonitorInit");
    enabled.store(on);
    if (!monitorSet.load()) {
        esiMonitors* set = new (std::nothrow) esiMonitors;
        if (!set) return -1;
        monitorSet.store(set);
    }
    // The monitors stay in the set here and take themselves out as they end, so the last one of
    // each group still invalidates the caches, unlike after esiMonitorClean.
    if (!on) {
        esiMonitors* set = monitorSet.load();
        std::lock_guard<std::mutex> guard(set->lock);
        for (esiMonitor* monitor : set->monitors) esiMonitorMarkDown(monitor);
        endAll(false);
    }
    reapFinished();
    return 0;
}

int esiMonitorStartIfNotStarted(EsiCoreRequest* page) {
    esiMonitors* set = monitorSet.load();
    if (!enabled.load() || !set || !page) return 0;
    // Joins threads that ended since the last page, so that they do not pile up while connections
    // come and go.
    reapFinished();
    return esiMonitorStart(set, page);
}

void esiMonitorClean() {
    ESI_DEBUG("ESI: esiMonitorClean");
    if (esiMonitors* set = monitorSet.load()) {
        std::lock_guard<std::mutex> guard(set->lock);
        // Cleared together with the list under the lock, so a monitor ending later neither counts
        // itself nor touches the caches. endAll still finds it through the running list.
        for (esiMonitor* monitor : set->monitors) monitor->inSet = false;
        set->monitors.clear();
    }
    endAll(false);
}

bool esiMonitorShutdown() {
    // Switched off first, so that later pages start no monitors while the existing ones are being
    // ended.
    enabled.store(false);
    esiMonitorClean();
    return endAll(true);
}

void esiMonitorMarkDown(esiMonitor* monitor) {
    if (!monitor) return;
    ESI_DEBUG("ESI: esiMonitorMarkDown");
    // Only sets the flag; a thread blocked in a read notices it when the read returns, which is
    // why wakeLocked also calls the waker.
    monitor->markedDown.store(true);
}

void esiMonitorSetWaker(esiMonitorWakeFunc wake) { waker.store(wake); }

int esiMonitorGetCount() {
    esiMonitors* set = monitorSet.load();
    if (!set) return 0;
    std::lock_guard<std::mutex> guard(set->lock);
    return static_cast<int>(set->monitors.size());
}

// Can exceed esiMonitorGetCount: right after a clean with two threads still ending, that gives 0
// and this gives 2.
int esiMonitorGetRunningCount() {
    std::lock_guard<std::mutex> guard(runningMutex);
    return static_cast<int>(
        std::count_if(running().begin(), running().end(), [](const RunningMonitor& e) { return !e.finished; }));
}

void remove_sync_sigs(sigset_t* signalSet) {
    for (int signal : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP})
        sigdelset(signalSet, signal);
}
