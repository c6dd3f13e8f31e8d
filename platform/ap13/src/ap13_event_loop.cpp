#include "ap13_event_loop.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "ap13_fd_owner.h"
#include "ap13_host.h"
#include "ap13_log.h"

namespace ap13 {

namespace {

constexpr long lingerMs = 2000;
constexpr size_t lingerMaxBytes = 1 << 20;
// How long a connection just accepted counts as one about to need a fiber:
// a process takes no more connections than it has fibers for, so that a
// burst of new connections spreads over the processes.
constexpr long youngConnectionMs = 100;
constexpr long acceptPauseMs = 100;
// How long a kept-alive connection still counts as busy after its answer:
// a browser that sends request after request keeps its share of the
// process, as it kept a thread in a thread-per-connection server, so that
// the other processes take the new connections.
constexpr long warmAfterAnswerMs = 50;
constexpr int eventsPerWait = 256;

thread_local EventLoop* currentLoop = nullptr;

int pollOne(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    int n;
    do {
        n = poll(&pfd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n;
}

uint32_t epollEventsFor(short events) {
    uint32_t e = 0;
    if (events & POLLIN) e |= EPOLLIN | EPOLLRDHUP;
    if (events & POLLPRI) e |= EPOLLPRI;
    if (events & POLLOUT) e |= EPOLLOUT;
    return e;
}

long millisUntil(http1::Clock::time_point when, http1::Clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when - now).count();
    return us <= 0 ? 0 : (us + 999) / 1000;
}

}  // namespace

struct EventLoop::Watched {
    enum class Kind { listener, wake, signal, conn, foreign } kind;
    explicit Watched(Kind k) : kind(k) {}
};

struct EventLoop::Timed : TimerEntry {
    enum class Kind { conn, wait } timedKind;
    explicit Timed(Kind k) : timedKind(k) {}
};

struct EventLoop::IoWait : Timed {
    IoWait() : Timed(Timed::Kind::wait) {}
    Fiber* fiber = nullptr;
    uint32_t want = 0;
    int result = 0;
};

// A module's descriptor.  On its first wait it is registered for good,
// edge-triggered for both directions, and claimed for this loop
// (ap13_fd_owner.h): later waits cost no system call.  Edges that come
// while no fiber waits are kept in `pending`; the next wait for one of them
// returns at once, and the caller's read or write then either succeeds or
// gets EAGAIN and waits again.  A descriptor beyond the owner table is
// registered one-shot and re-armed (one epoll_ctl) on every wait.
struct EventLoop::ForeignFd : Watched {
    ForeignFd() : Watched(Watched::Kind::foreign) {}
    IoWait* waiter = nullptr;
    bool registered = false;  // one-shot registration, re-armed per wait
    bool kept = false;        // registered for good while this loop owns it
    uint32_t pending = 0;     // edges no fiber was waiting for
};

struct EventLoop::Conn : Watched, Timed {
    enum class Phase { fresh, idle, head, ready, serving, linger };
    Conn(int fd, const sockaddr_in& peer, const sockaddr_in& local, const ServeEnv& env)
        : Watched(Watched::Kind::conn), Timed(Timed::Kind::conn), browser(fd, peer, local, env) {}
    BrowserConnection browser;
    Phase phase = Phase::fresh;
    bool young = false;
    bool warm = false;    // answered within warmAfterAnswerMs, idle since
    uint64_t serial = 0;  // tells a warm entry of this connection from a stale one
    bool headTimedOut = false;
    AfterServing after = AfterServing::close;
    http1::Clock::time_point accepted{};
    size_t drained = 0;
    IoWait* waiter = nullptr;  // the request's fiber waits for this connection
};

namespace {

// Only their kind is looked at: every listener is tried when one is ready.
EventLoop::Watched listenWatch{EventLoop::Watched::Kind::listener};
EventLoop::Watched wakeWatch{EventLoop::Watched::Kind::wake};
EventLoop::Watched signalWatch{EventLoop::Watched::Kind::signal};

}  // namespace

EventLoop::EventLoop(std::vector<LoopListener> listeners, LoopShared& shared, int fiberLimit, int childNum)
    : listeners_(std::move(listeners)),
      shared_(shared),
      cfg_(hostState().config),
      fiberLimit_(std::max(1, fiberLimit)),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    env_.stopping = &shared_.stopping;
    env_.registry = &registry_;
    env_.childNum = childNum;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeWatch;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
    // Descriptors this loop kept may outlive it (a module's pooled
    // connections): a loop made later must not find this one as their keeper.
    foreign_.forEach([this](int fd, const ForeignFd& f) {
        if (f.kept) disownFd(fd, this);
    });
    if (wakeFd_ >= 0) close(wakeFd_);
    if (epollFd_ >= 0) close(epollFd_);
}

void EventLoop::stop(bool hard) {
    if (hard) hardRequested_ = true;
    stopRequested_ = true;
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::superviseWith(int signalFd, Supervisor supervise) {
    signalFd_ = signalFd;
    supervise_ = std::move(supervise);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &signalWatch;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, signalFd_, &ev);
}

int EventLoop::waitIo(int fd, short events, int timeoutMs) {
    EventLoop* loop = currentLoop;
    if (!loop || !Fiber::current() || timeoutMs == 0 || fd < 0) return pollOne(fd, events, timeoutMs);
    return loop->waitOnFiber(fd, events, timeoutMs);
}

int EventLoop::waitOnFiber(int fd, short events, int timeoutMs) {
    IoWait w;
    w.fiber = Fiber::current();
    w.want = epollEventsFor(events) | EPOLLERR | EPOLLHUP;
    Conn* browser = static_cast<size_t>(fd) < conns_.size() ? conns_[static_cast<size_t>(fd)].get() : nullptr;
    ForeignFd* foreign = nullptr;
    if (browser) {
        // Registered for good (edge-triggered): the waiter is woken by the
        // next edge; a spurious one only costs the caller another try.
        browser->waiter = &w;
    } else {
        foreign = &foreignFor(fd);
        if (foreign->waiter) return pollOne(fd, events, timeoutMs);
        if (keepRegistered(*foreign, fd)) {
            if (foreign->pending & w.want) {
                foreign->pending &= ~w.want;
                return 1;
            }
        } else if (!armForeign(*foreign, fd, w.want)) {
            return pollOne(fd, events, timeoutMs);
        }
        foreign->waiter = &w;
    }
    if (timeoutMs > 0) armTimer(w, http1::deadlineAfterMs(timeoutMs));
    Fiber::suspend();
    disarmTimer(w);
    if (browser)
        browser->waiter = nullptr;
    else
        foreign->waiter = nullptr;  // the registration stays
    return w.result;
}

EventLoop::ForeignFd& EventLoop::foreignFor(int fd) { return foreign_.at(fd); }

// True when `fd` is registered for good with this loop: it was already, or
// is now.  A descriptor another loop of the process kept moves here.
bool EventLoop::keepRegistered(ForeignFd& f, int fd) {
    EventLoop* owner = fdOwner(fd);
    if (owner == this && f.kept) return true;
    f.kept = false;
    f.pending = 0;
    if (owner && owner != this) epoll_ctl(owner->epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = static_cast<Watched*>(&f);
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0))
        return false;
    if (!claimFd(fd, this)) {
        // Untracked: a close would go unnoticed, so it is not kept.
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        return false;
    }
    f.registered = false;
    f.kept = true;
    return true;
}

// Re-arms the registration; a descriptor closed and opened again under the
// same number has lost it (ENOENT) and is registered anew.
bool EventLoop::armForeign(ForeignFd& f, int fd, uint32_t want) {
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.ptr = static_cast<Watched*>(&f);
    if (f.registered && epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        f.registered = true;
        return true;
    }
    f.registered = false;
    return false;
}

void EventLoop::armTimer(Timed& t, http1::Clock::time_point when) { timers_.arm(t, when); }

void EventLoop::disarmTimer(Timed& t) { timers_.disarm(t); }

bool EventLoop::roomToAccept() const {
    return !stopping_ && shared_.alive.load(std::memory_order_relaxed) < shared_.capacity &&
           roundNow_ >= acceptPausedUntil_ &&
           busyFibers_ + static_cast<int>(ready_.size() + young_.size()) + warmCount_ < fiberLimit_;
}

// A process with no fiber to spare leaves new connections to the others:
// while it is off the listeners the kernel wakes another process for them.
void EventLoop::updateListening() {
    bool want = roomToAccept();
    if (want == listening_) return;
    for (const LoopListener& l : listeners_) {
        if (want) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.ptr = &listenWatch;
            epoll_ctl(epollFd_, EPOLL_CTL_ADD, l.fd, &ev);
        } else {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, l.fd, nullptr);
        }
    }
    listening_ = want;
}

void EventLoop::acceptReady() {
    for (const LoopListener& listener : listeners_) {
        while (roomToAccept()) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: the queue waits a moment rather than
                // being polled in a loop.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntil_ = http1::deadlineAfterMs(acceptPauseMs);
                break;
            }
            // As Apache does: an answer written in pieces must not have its
            // last small piece wait for the browser's delayed acknowledgement.
            const int noDelay = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            sockaddr_in local{};
            len = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
            ++shared_.alive;
            ++connCount_;
            ConnPtr c = connSlab_.make(fd, peer, local, env_);
            if (!c) {
                ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, hostState().server,
                             "ap13d: cannot map memory for a connection");
                close(fd);
                --shared_.alive;
                --connCount_;
                continue;
            }
            // The handshake runs in the loop like the wait for a head: it
            // costs no fiber and ends with the same Timeout.
            if (listener.tls && !c->browser.io().startTls(cfg_.tls)) {
                ap_log_error(APLOG_MARK, APLOG_ERR | APLOG_NOERRNO, hostState().server,
                             "ap13d: cannot start a TLS session for a connection");
                --shared_.alive;
                --connCount_;
                continue;
            }
            c->phase = Conn::Phase::fresh;
            c->accepted = http1::Clock::now();
            c->young = true;
            young_.push_back(c.get());
            armTimer(*c, http1::deadlineAfterMs(cfg_.timeout * 1000L));
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = static_cast<Watched*>(c.get());
            epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
            if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 64);
            conns_[static_cast<size_t>(fd)] = std::move(c);
        }
    }
}

void EventLoop::forgetYoung(Conn& c) {
    if (!c.young) return;
    c.young = false;
    auto it = std::find(young_.begin(), young_.end(), &c);
    if (it != young_.end()) young_.erase(it);
}

void EventLoop::coolDown(Conn& c) {
    if (!c.warm) return;
    c.warm = false;
    --warmCount_;
}

void EventLoop::expireWarm() {
    const auto now = roundNow_;
    while (!warm_.empty() && warm_.front().until <= now) {
        const WarmEntry e = warm_.front();
        warm_.pop_front();
        Conn* c = conns_[static_cast<size_t>(e.fd)].get();
        if (c && c->serial == e.serial) coolDown(*c);
    }
}

void EventLoop::expireYoung() {
    const auto old = roundNow_ - std::chrono::milliseconds(youngConnectionMs);
    while (!young_.empty() && young_.front()->accepted <= old) {
        young_.front()->young = false;
        young_.pop_front();
    }
}

void EventLoop::drop(Conn& c) {
    disarmTimer(c);
    forgetYoung(c);
    coolDown(c);
    if (c.phase == Conn::Phase::ready) {
        auto it = std::find(ready_.begin(), ready_.end(), &c);
        if (it != ready_.end()) ready_.erase(it);
    }
    size_t fd = static_cast<size_t>(c.browser.io().fd());
    // Kept until the events already fetched have been looked at.
    graveyard_.push_back(std::move(conns_[fd]));
    --connCount_;
    --shared_.alive;
}

void EventLoop::onConnEvents(Conn& c, uint32_t events) {
    switch (c.phase) {
        case Conn::Phase::serving:
            // The request reads again before it leaves the connection to
            // the loop: this report of input is not repeated.
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.browser.io().noteInputPending();
            if (c.waiter && (events & c.waiter->want)) {
                c.waiter->result = 1;
                runFiber(c.waiter->fiber);
            }
            break;
        case Conn::Phase::ready:
            c.browser.io().noteInputPending();
            break;
        case Conn::Phase::linger:
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drainLinger(c);
            break;
        default:
            if (c.browser.io().handshakePending())
                continueHandshake(c);
            else if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                readHead(c);
            break;
    }
}

// A step of the handshake for every readiness (it may wait for either
// direction); the request that may have come with its last flight is read
// at once, since its readiness was reported already.
void EventLoop::continueHandshake(Conn& c) {
    short wanted = POLLIN;
    http1::IoStatus s = c.browser.io().continueHandshake(wanted);
    if (s == http1::IoStatus::timeout) return;
    if (s != http1::IoStatus::ok) {
        const http1::TlsSession* tls = c.browser.io().tls();
        ap_log_error(APLOG_MARK, APLOG_INFO | APLOG_NOERRNO, hostState().server, "ap13d: TLS handshake failed: %s",
                     tls && !tls->lastError().empty() ? tls->lastError().c_str() : "connection closed");
        return drop(c);
    }
    readHead(c);
}

// Reads until the head is complete or the socket has nothing more (the
// connection is edge-triggered: what is left unread would not be reported
// again).
void EventLoop::readHead(Conn& c) {
    http1::SocketConn& io = c.browser.io();
    for (;;) {
        http1::IoStatus s = io.readAvailable(maxHeadBytes(cfg_));
        if (s == http1::IoStatus::timeout) return;
        if (s != http1::IoStatus::ok) {
            if (io.buffered().empty() || s == http1::IoStatus::eof)
                return drop(c);         // gone before (or in the middle of) a request: nobody to answer
            return dispatch(c, false);  // more than a head can hold: refused
        }
        if (c.phase == Conn::Phase::idle) armTimer(c, http1::deadlineAfterMs(cfg_.timeout * 1000L));
        c.phase = Conn::Phase::head;
        if (headArrival(io, cfg_) != HeadArrival::incomplete) return dispatch(c, false);
    }
}

void EventLoop::drainLinger(Conn& c) {
    http1::SocketConn& io = c.browser.io();
    for (;;) {
        size_t before = io.buffered().size();
        http1::IoStatus s = io.readAvailable();
        c.drained += io.buffered().size() - before;
        io.consume(io.buffered().size());
        if (s == http1::IoStatus::eof || s == http1::IoStatus::error || c.drained >= lingerMaxBytes) return drop(c);
        if (s == http1::IoStatus::timeout) return;
    }
}

// A head begun and not finished in time is answered 408; a connection on
// which nothing came is closed without a word.
void EventLoop::onTimer(Conn& c) {
    switch (c.phase) {
        case Conn::Phase::head:
            if (!c.browser.io().buffered().empty()) return dispatch(c, true);
            return drop(c);
        case Conn::Phase::fresh:
        case Conn::Phase::idle:
        case Conn::Phase::linger:
            return drop(c);
        default:
            return;
    }
}

// A burst of requests leaves as many fibers as it had requests at once; a
// few are kept for the next burst, and the stacks of the others go back to
// the system once they have stayed unused for a while, so that idle
// connections do not hold the memory of requests that are over.  Releasing
// them at once would map, protect and unmap a stack (and fault its pages
// in again) for every request above the kept few whenever the load's
// concurrency merely wavers; the loop wakes up for the release.
namespace {
constexpr size_t keptIdleFibers = 16;
constexpr auto idleFiberLinger = std::chrono::milliseconds(250);
}  // namespace

void EventLoop::keepOrRelease(Fiber* f) { idleFibers_.push_back({f, roundNow_}); }

void EventLoop::releaseIdleFibers() {
    if (idleFibers_.size() > keptIdleFibers) {
        const auto old = roundNow_ - idleFiberLinger;
        while (idleFibers_.size() > keptIdleFibers && idleFibers_.front().since <= old) {
            Fiber* f = idleFibers_.front().fiber;
            idleFibers_.pop_front();
            auto owned = std::find_if(fibers_.begin(), fibers_.end(), [f](const auto& p) { return p.get() == f; });
            if (owned != fibers_.end()) fibers_.erase(owned);
            trimPending_ = true;
        }
    }
    // The burst is over: the heap its requests grew is free but still
    // mapped, scattered among what the idle connections keep; give its
    // pages back too.  Rare (once per burst) and cheap next to the burst;
    // but not while requests are under way, when a steady load that needs
    // a few fibers less for a moment would pay for it again and again (the
    // trim walks the whole heap, and the spare buffers and pools it drops
    // are taken anew).
    if (trimPending_ && busyFibers_ == 0 && idleFibers_.size() <= keptIdleFibers) {
        trimPending_ = false;
        http1::releaseSpareBuffers();
        releaseSparePools();
        releaseSpareHeads();
        releaseSpareWires();
        malloc_trim(0);
    }
}

Fiber* EventLoop::freeFiber() {
    if (!idleFibers_.empty()) {
        Fiber* f = idleFibers_.back().fiber;
        idleFibers_.pop_back();
        return f;
    }
    if (static_cast<int>(fibers_.size()) >= fiberLimit_) return nullptr;
    auto f = std::make_unique<Fiber>(Fiber::defaultStackSize());
    if (!f->valid()) {
        ap_log_error(APLOG_MARK, APLOG_ERR, hostState().server, "ap13d: cannot map a stack for a request");
        return nullptr;
    }
    fibers_.push_back(std::move(f));
    return fibers_.back().get();
}

void EventLoop::dispatch(Conn& c, bool headTimedOut) {
    disarmTimer(c);
    forgetYoung(c);
    coolDown(c);
    c.headTimedOut = headTimedOut;
    c.phase = Conn::Phase::ready;
    Fiber* f = freeFiber();
    if (!f) {
        // Waits for a fiber: always answered, in the order the heads came.
        ready_.push_back(&c);
        return;
    }
    assignServing(c, *f);
    runFiber(f);
}

void EventLoop::assignServing(Conn& c, Fiber& f) {
    c.phase = Conn::Phase::serving;
    ++busyFibers_;
    f.assign([this, &c] {
        c.after = c.browser.serveArrived(c.headTimedOut);
        served_ = &c;
    });
}

// Runs a fiber until it waits; a fiber that has finished its request takes
// the next connection waiting for one.
void EventLoop::runFiber(Fiber* f) {
    while (f) {
        f->resume();
        if (!f->idle()) return;
        --busyFibers_;
        Conn* c = served_;
        served_ = nullptr;
        if (c) afterServing(*c, c->after);
        if (ready_.empty() || hard_) {
            keepOrRelease(f);
            return;
        }
        Conn* next = ready_.front();
        ready_.pop_front();
        assignServing(*next, *f);
    }
}

void EventLoop::afterServing(Conn& c, AfterServing after) {
    http1::SocketConn& io = c.browser.io();
    if (hard_ || after == AfterServing::close) return drop(c);
    if (after == AfterServing::linger) {
        c.browser.beginLinger();
        c.phase = Conn::Phase::linger;
        c.drained = 0;
        armTimer(c, http1::deadlineAfterMs(lingerMs));
        return drainLinger(c);
    }
    c.serial = ++serials_;
    c.warm = true;
    ++warmCount_;
    // One reading of the clock for both deadlines (a request's end reads it
    // often enough).
    const auto now = http1::Clock::now();
    warm_.push_back(WarmEntry{now + std::chrono::milliseconds(warmAfterAnswerMs), c.browser.io().fd(), c.serial});
    if (io.buffered().empty()) {
        if (stopping_) return drop(c);
        c.phase = Conn::Phase::idle;
        io.releaseIdleBuffer();
        armTimer(c, now + std::chrono::seconds(cfg_.keepAliveTimeout));
    } else {
        c.phase = Conn::Phase::head;
        armTimer(c, now + std::chrono::seconds(cfg_.timeout));
    }
}

// The kept-alive connections with no request on the way are closed; one
// whose next request has arrived in the meantime is served.
void EventLoop::closeIdleConnections() {
    for (auto& slot : conns_) {
        if (!slot || slot->phase != Conn::Phase::idle) continue;
        Conn& c = *slot;
        readHead(c);
        if (slot && slot.get() == &c && c.phase == Conn::Phase::idle) drop(c);
    }
}

void EventLoop::takeStopRequests() {
    uint64_t count;
    while (read(wakeFd_, &count, sizeof count) > 0) {}
    if (!stopRequested_.load()) return;
    if (!stopping_) {
        stopping_ = true;
        closeIdleConnections();
    }
    if (hardRequested_.load() && !hard_) {
        hard_ = true;
        ready_.clear();
        for (auto& slot : conns_)
            if (slot && slot->phase != Conn::Phase::serving) drop(*slot);
    }
}

void EventLoop::runTimers() {
    const auto now = roundNow_;
    while (!timers_.empty() && timers_.top().when <= now) {
        Timed* t = static_cast<Timed*>(&timers_.top());
        timers_.disarm(*t);
        if (t->timedKind == Timed::Kind::conn) {
            onTimer(*static_cast<Conn*>(t));
        } else {
            auto* w = static_cast<IoWait*>(t);
            w->result = 0;
            runFiber(w->fiber);
        }
    }
}

int EventLoop::epollTimeoutMs() const {
    const auto now = roundNow_;
    long ms = 1000;
    if (!timers_.empty()) ms = std::min(ms, millisUntil(timers_.top().when, now));
    if (!young_.empty())
        ms = std::min(ms, millisUntil(young_.front()->accepted + std::chrono::milliseconds(youngConnectionMs), now));
    if (!warm_.empty()) ms = std::min(ms, millisUntil(warm_.front().until, now));
    if (now < acceptPausedUntil_) ms = std::min(ms, millisUntil(acceptPausedUntil_, now));
    if (idleFibers_.size() > keptIdleFibers)
        ms = std::min(ms, millisUntil(idleFibers_.front().since + idleFiberLinger, now));
    if (superviseAt_ != http1::Clock::time_point::max()) ms = std::min(ms, millisUntil(superviseAt_, now));
    return static_cast<int>(ms);
}

bool EventLoop::finished() const {
    if (hard_) return busyFibers_ == 0;
    return stopping_ && connCount_ == 0 && busyFibers_ == 0;
}

void EventLoop::run() {
    currentLoop = this;
    roundNow_ = http1::Clock::now();
    updateListening();
    epoll_event events[eventsPerWait];
    while (!finished()) {
        int n = epoll_wait(epollFd_, events, eventsPerWait, epollTimeoutMs());
        if (n < 0 && errno != EINTR) break;
        bool signalled = false;
        for (int i = 0; i < n; ++i) {
            auto* w = static_cast<Watched*>(events[i].data.ptr);
            switch (w->kind) {
                case Watched::Kind::listener:
                    acceptReady();
                    break;
                case Watched::Kind::wake:
                    takeStopRequests();
                    break;
                case Watched::Kind::signal:
                    signalled = true;
                    break;
                case Watched::Kind::conn: {
                    auto* c = static_cast<Conn*>(w);
                    // A connection dropped by an earlier event of this batch.
                    if (conns_[static_cast<size_t>(c->browser.io().fd())].get() == c)
                        onConnEvents(*c, events[i].events);
                    break;
                }
                case Watched::Kind::foreign: {
                    auto* f = static_cast<ForeignFd*>(w);
                    IoWait* iw = f->waiter;  // null when nobody waits (or the wait timed out)
                    if (!f->kept) {
                        if (iw) {
                            iw->result = 1;
                            runFiber(iw->fiber);
                        }
                        break;
                    }
                    // An edge for the other direction is kept too: an answer
                    // that comes while the request is still being written is
                    // not reported again.
                    f->pending |= events[i].events;
                    if (iw && (f->pending & iw->want)) {
                        f->pending &= ~iw->want;
                        iw->result = 1;
                        runFiber(iw->fiber);
                    }
                    break;
                }
            }
        }
        // One reading of the clock for the round's look at what is due and
        // for the next wait: what falls due meanwhile is seen a round later
        // (late, never early).  Deadlines are set from fresh readings.
        roundNow_ = http1::Clock::now();
        runTimers();
        expireYoung();
        expireWarm();
        releaseIdleFibers();
        updateListening();
        graveyard_.clear();
        if (supervise_) superviseAt_ = supervise_(signalled);
    }
    if (signalFd_ >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, signalFd_, nullptr);
    for (auto& slot : conns_)
        if (slot && slot->phase != Conn::Phase::serving) drop(*slot);
    graveyard_.clear();
    if (busyFibers_ == 0) {
        idleFibers_.clear();
        fibers_.clear();
    }
    if (listening_)
        for (const LoopListener& l : listeners_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, l.fd, nullptr);
    listening_ = false;
    currentLoop = nullptr;
}

}  // namespace ap13
