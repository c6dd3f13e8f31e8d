#include "ap13_child.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ap13_connection.h"
#include "ap13_host.h"
#include "ap13_log.h"
#include "ap13_modules.h"
#include "http1_io.h"

namespace ap13 {

namespace {

using ConnectionPtr = std::unique_ptr<BrowserConnection>;

constexpr long lingerMs = 2000;
constexpr size_t lingerMaxBytes = 1 << 20;
// How long a worker waits for the next request on the kept-alive connection
// it has just answered: a browser that sends request after request saves
// two hand-overs per request (they cost a third of the throughput of large
// answers), and no browser keeps a worker longer than this after an answer.
// A connection that keeps its worker busy keeps it, as in a thread-per-
// connection server; the head reader accepts no more while every worker
// holds one (see accepting()).
constexpr long nextRequestGraceMs = 50;
// How long a connection just accepted counts as one about to need a worker.
constexpr long youngConnectionMs = 100;
constexpr long acceptPauseMs = 100;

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

// A connection whose head has arrived (or timed out), for a worker.
struct ReadyConnection {
    ConnectionPtr conn;
    bool headTimedOut = false;
};

class WorkQueue {
public:
    void push(ReadyConnection item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        ready_.notify_one();
    }
    // Blocks until there is work; false once closed and empty.
    bool pop(ReadyConnection& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty() || closed_; });
        if (items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }
    // Workers that hold a connection: from taking it to handing it back.
    void workerTook() { ++busy_; }
    void workerDone() { --busy_; }
    int busyWorkers() const { return busy_.load(); }
    int queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(items_.size());
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ReadyConnection> items_;
    bool closed_ = false;
    std::atomic<int> busy_{0};
};

// Accepts connections and holds every connection that waits for a request
// head (or lingers before closing), so that no thread waits on a browser
// that is slow to send.  A head must arrive whole within Timeout of the
// connection's start (of its first byte for a later request on a kept-alive
// connection, whose first byte may take KeepAliveTimeout).
//
// Stopping gracefully it accepts no more and closes the kept-alive
// connections that are idle between requests; connections it accepted, and
// heads being read, still go to the workers.  It ends when no connection of
// the process is left.
class HeadReader {
public:
    HeadReader(std::vector<int> listeners, const ServeEnv& env, WorkQueue& work)
        : listeners_(std::move(listeners)),
          env_(env),
          cfg_(hostState().config),
          work_(work),
          capacity_(connectionCapacity()),
          wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~HeadReader() {
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    void run();
    void wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
    // Stops: gracefully, or cutting every connection it holds.
    void stop(bool hard) {
        if (hard) hard_ = true;
        stopping_ = true;
        wake();
    }
    // From a worker: the connection waits for its next head, or lingers.
    void handBack(ConnectionPtr conn, AfterServing after);
    // A connection a worker closed itself.  The reader needs to know only
    // when it waits for the last one, or for room to accept again.
    void closed() {
        alive_.fetch_sub(1);
        wake();
    }

private:
    enum class Phase { fresh, idle, head, linger };
    struct Waiting {
        ConnectionPtr conn;
        Phase phase;
        http1::Clock::time_point deadline;
        http1::Clock::time_point accepted{};  // for a fresh connection
        size_t drained = 0;
    };

    void acceptFrom(int listener);
    void onReadable(Waiting& w);
    void onDeadline(Waiting& w);
    void closeIdleConnections();
    void takeHandedBack();
    void dispatch(Waiting& w, bool headTimedOut);
    void drop(Waiting& w);
    // A process whose workers all have a connection to serve leaves new
    // connections to the other processes, as a thread-per-connection server
    // does: one holding more busy connections than workers would keep some
    // of them waiting.  Connections just accepted count until their head is
    // overdue; slow browsers then stop counting, so they never stop the
    // accepting.
    bool accepting() const {
        return !stopping_ && alive_.load() < capacity_ && http1::Clock::now() >= acceptPausedUntil_ &&
               work_.busyWorkers() + work_.queued() + youngConnections() < cfg_.threadsPerChild;
    }
    int youngConnections() const {
        const auto since = http1::Clock::now() - std::chrono::milliseconds(youngConnectionMs);
        int young = 0;
        for (const auto& w : waiting_)
            if (w.conn && w.phase == Phase::fresh && w.accepted > since) ++young;
        return young;
    }
    int pollTimeoutMs() const;

    const std::vector<int> listeners_;
    const ServeEnv env_;
    const HostConfig& cfg_;
    WorkQueue& work_;
    const size_t capacity_;
    int wakeFd_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hard_{false};
    std::atomic<size_t> alive_{0};  // connections anywhere in the process
    http1::Clock::time_point acceptPausedUntil_{};
    std::vector<Waiting> waiting_;
    std::mutex handedBackMutex_;
    std::vector<Waiting> handedBack_;
    bool finished_ = false;  // under handedBackMutex_
};

void HeadReader::handBack(ConnectionPtr conn, AfterServing after) {
    Waiting w;
    if (after == AfterServing::linger) {
        conn->beginLinger();
        w.phase = Phase::linger;
        w.deadline = http1::deadlineAfterMs(lingerMs);
    } else if (conn->io().buffered().empty()) {
        w.phase = Phase::idle;
        w.deadline = http1::deadlineAfterMs(cfg_.keepAliveTimeout * 1000L);
    } else {
        w.phase = Phase::head;
        w.deadline = http1::deadlineAfterMs(cfg_.timeout * 1000L);
    }
    w.conn = std::move(conn);
    {
        std::lock_guard<std::mutex> lock(handedBackMutex_);
        if (!finished_) {
            handedBack_.push_back(std::move(w));
            w.conn = nullptr;
        }
    }
    if (w.conn) {  // the reader is gone (a hard stop)
        w.conn.reset();
        --alive_;
    }
    wake();
}

void HeadReader::takeHandedBack() {
    uint64_t count;
    while (read(wakeFd_, &count, sizeof count) > 0) {}
    std::vector<Waiting> taken;
    {
        std::lock_guard<std::mutex> lock(handedBackMutex_);
        taken.swap(handedBack_);
    }
    for (auto& w : taken) waiting_.push_back(std::move(w));
}

void HeadReader::acceptFrom(int listener) {
    // A few at a time: the other serving processes take their share.
    for (int i = 0; i < 8 && accepting(); ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // None left, or another process took it; out of descriptors,
            // the queue waits a moment rather than being polled in a loop.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = http1::deadlineAfterMs(acceptPauseMs);
            return;
        }
        sockaddr_in local{};
        len = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        ++alive_;
        Waiting w;
        w.conn = std::make_unique<BrowserConnection>(fd, peer, local, env_);
        w.phase = Phase::fresh;
        w.accepted = http1::Clock::now();
        w.deadline = http1::deadlineAfterMs(cfg_.timeout * 1000L);
        waiting_.push_back(std::move(w));
    }
}

void HeadReader::dispatch(Waiting& w, bool headTimedOut) {
    work_.push(ReadyConnection{std::move(w.conn), headTimedOut});
}

void HeadReader::drop(Waiting& w) {
    w.conn.reset();
    --alive_;
}

void HeadReader::onReadable(Waiting& w) {
    http1::SocketConn& io = w.conn->io();
    if (w.phase == Phase::linger) {
        size_t before = io.buffered().size();
        http1::IoStatus s = io.readAvailable();
        w.drained += io.buffered().size() - before;
        io.consume(io.buffered().size());
        if (s == http1::IoStatus::eof || s == http1::IoStatus::error || w.drained >= lingerMaxBytes) drop(w);
        return;
    }
    http1::IoStatus s = io.readAvailable(maxHeadBytes(cfg_));
    if (s == http1::IoStatus::timeout) return;
    if (s != http1::IoStatus::ok) {
        if (io.buffered().empty() || s == http1::IoStatus::eof)
            return drop(w);         // gone before (or in the middle of) a request: nobody to answer
        return dispatch(w, false);  // more than a head can hold: refused
    }
    if (w.phase == Phase::idle) w.deadline = http1::deadlineAfterMs(cfg_.timeout * 1000L);
    w.phase = Phase::head;
    if (headArrival(io, cfg_) != HeadArrival::incomplete) dispatch(w, false);
}

void HeadReader::onDeadline(Waiting& w) {
    // A head begun and not finished is answered 408; a connection on which
    // nothing came is closed without a word.
    if (w.phase == Phase::head && !w.conn->io().buffered().empty())
        dispatch(w, true);
    else
        drop(w);
}

// The kept-alive connections with no request on the way are closed; one
// whose next request has arrived in the meantime is served.
void HeadReader::closeIdleConnections() {
    for (auto& w : waiting_) {
        if (!w.conn || w.phase != Phase::idle) continue;
        onReadable(w);
        if (w.conn && w.phase == Phase::idle) drop(w);
    }
}

int HeadReader::pollTimeoutMs() const {
    auto now = http1::Clock::now();
    long ms = now < acceptPausedUntil_ ? acceptPauseMs : 1000;
    for (const auto& w : waiting_) {
        ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1);
        // A young connection that grows old may let the accepting resume.
        if (w.phase == Phase::fresh) {
            const auto old = w.accepted + std::chrono::milliseconds(youngConnectionMs);
            if (old > now) ms = std::min<long>(ms, std::chrono::duration_cast<std::chrono::milliseconds>(old - now).count() + 1);
        }
    }
    return static_cast<int>(std::max(0L, ms));
}

void HeadReader::run() {
    bool idleClosed = false;
    std::vector<pollfd> fds;
    for (;;) {
        takeHandedBack();
        if (hard_) {
            for (auto& w : waiting_)
                if (w.conn) drop(w);
        } else if (stopping_) {
            closeIdleConnections();
            idleClosed = true;
        }
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return !w.conn; }),
                       waiting_.end());
        if (hard_ || (stopping_ && idleClosed && alive_.load() == 0)) break;

        fds.clear();
        const bool listening = accepting();
        if (listening)
            for (int l : listeners_) fds.push_back(pollfd{l, POLLIN, 0});
        size_t firstConn = fds.size();
        for (const auto& w : waiting_) fds.push_back(pollfd{w.conn->io().fd(), POLLIN, 0});
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), pollTimeoutMs());
        if (n < 0 && errno != EINTR) break;

        if (listening)
            for (size_t i = 0; i < firstConn; ++i)
                if (fds[i].revents) acceptFrom(fds[i].fd);
        // New connections were appended behind the polled ones.
        auto now = http1::Clock::now();
        for (size_t i = 0; i < fds.size() - 1 - firstConn; ++i) {
            Waiting& w = waiting_[i];
            if (fds[firstConn + i].revents) onReadable(w);
            if (w.conn && now >= w.deadline) onDeadline(w);
        }
    }
    {
        std::lock_guard<std::mutex> lock(handedBackMutex_);
        finished_ = true;
    }
    takeHandedBack();
    for (auto& w : waiting_)
        if (w.conn) drop(w);
    waiting_.clear();
    work_.close();
}

// Only the first bytes of the next request are waited for: a head that is
// still incomplete then goes to the head reader.
bool nextRequestComesSoon(BrowserConnection& conn, const ServeEnv& env) {
    return conn.io().buffered().empty() && !env.stopping->load() &&
           conn.io().waitReadable(http1::deadlineAfterMs(nextRequestGraceMs)) == http1::IoStatus::ok;
}

void serveReady(HeadReader& reader, WorkQueue& work, const ServeEnv& env) {
    ReadyConnection item;
    while (work.pop(item)) {
        work.workerTook();
        AfterServing after = item.conn->serveArrived(item.headTimedOut);
        while (after == AfterServing::awaitHead && nextRequestComesSoon(*item.conn, env))
            after = item.conn->serveArrived(false);
        if (after == AfterServing::close) {
            item.conn.reset();
            work.workerDone();
            reader.closed();
        } else {
            work.workerDone();
            reader.handBack(std::move(item.conn), after);
        }
    }
}

// Everything the process's threads share; it outlives threads that a hard
// stop leaves behind in a module.
struct ServingState {
    std::atomic<bool> stopping{false};
    ConnectionRegistry registry;
    WorkQueue work;
    std::unique_ptr<HeadReader> reader;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;

    void threadEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        done.notify_all();
    }
};

void startThreads(const std::shared_ptr<ServingState>& state, int workers, const ServeEnv& env) {
    // Threads take no signals: the process's main thread waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    state->running = workers + 1;
    std::thread([state] {
        state->reader->run();
        state->threadEnded();
    }).detach();
    for (int i = 0; i < workers; ++i)
        std::thread([state, env] {
            serveReady(*state->reader, state->work, env);
            state->threadEnded();
        }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int runServingProcess(const std::vector<Listener>& listeners, int childNum, bool inParent) {
    HostState& hs = hostState();
    pool* pchild = ap_make_sub_pool(hs.pconf);
    runChildInit(hs.server, pchild);

    auto state = std::make_shared<ServingState>();
    ServeEnv env;
    env.stopping = &state->stopping;
    env.registry = &state->registry;
    env.childNum = childNum;
    std::vector<int> listenFds;
    for (const auto& l : listeners) listenFds.push_back(l.fd);
    state->reader = std::make_unique<HeadReader>(listenFds, env, state->work);
    startThreads(state, hs.config.threadsPerChild, env);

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
            state->stopping = true;
            state->reader->stop(false);
            // A restart gives what was accepted Timeout to finish; a stop
            // cuts every connection at once.
            if (sig == SIGHUP)
                cutAt = std::min(cutAt, http1::deadlineAfterMs(hs.config.timeout * 1000L));
            else if (sig != SIGUSR1)
                cutAt = http1::Clock::now();
        }
        if (!cut && http1::Clock::now() >= cutAt) {
            cut = true;
            state->registry.shutdownAll();
            state->reader->stop(true);
            // Threads busy inside a module get a while to finish.
            giveUpAt = http1::Clock::now() + std::chrono::seconds(inParent ? 30 : 3);
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        if (stopSignal && state->running == 0) break;
        if (http1::Clock::now() > giveUpAt) {
            ap_log_error(APLOG_MARK, APLOG_WARNING | APLOG_NOERRNO, hs.server,
                         "ap13d: %d threads still busy at shutdown", state->running);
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
