#include "ap13_connection.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "ap13_host.h"
#include "ap13_modules.h"
#include "http1_spare_counts.h"
#include "http1_spare_list.h"

namespace ap13 {

namespace {

// Parsed heads kept by the thread for its next requests: a head's texts and
// its header list keep their room, so that parsing one allocates nothing
// once the thread has served a few.  Leased for as long as a fiber serves
// a connection (fibers of a thread interleave); an idle connection holds
// none.
thread_local http1::SpareList<std::unique_ptr<http1::MessageHead>, http1::keptPerThread> spareHeads;

class HeadLease {
public:
    HeadLease() : head_(spareHeads.take()) {
        if (!head_) head_ = std::make_unique<http1::MessageHead>();
    }
    ~HeadLease() { spareHeads.give(std::move(head_)); }
    HeadLease(const HeadLease&) = delete;
    HeadLease& operator=(const HeadLease&) = delete;
    http1::MessageHead& operator*() const { return *head_; }

private:
    std::unique_ptr<http1::MessageHead> head_;
};

}  // namespace

void releaseSpareHeads() { spareHeads.clear(); }

void ConnectionRegistry::add(int fd) {
    if (fd < 0) return;
    const auto at = static_cast<size_t>(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (at >= fds_.size()) fds_.resize(std::max(at + 1, 2 * fds_.size()));
    fds_[at] = true;
    if (cut_) shutdown(fd, SHUT_RDWR);
}

void ConnectionRegistry::remove(int fd) {
    if (fd < 0) return;
    const auto at = static_cast<size_t>(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (at < fds_.size()) fds_[at] = false;
}

void ConnectionRegistry::shutdownAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    for (size_t fd = 0; fd < fds_.size(); ++fd)
        if (fds_[fd]) shutdown(static_cast<int>(fd), SHUT_RDWR);
}

http1::HeadLimits headLimits(const HostConfig& cfg) {
    http1::HeadLimits limits;
    limits.firstLine = static_cast<size_t>(cfg.limitRequestLine);
    limits.fieldCount = static_cast<size_t>(cfg.limitRequestFields);
    limits.fieldSize = static_cast<size_t>(cfg.limitRequestFieldsize);
    return limits;
}

size_t maxHeadBytes(const HostConfig& cfg) {
    http1::HeadLimits limits = headLimits(cfg);
    return limits.firstLine + 16 + limits.fieldCount * (limits.fieldSize + 2) + 2;
}

HeadArrival headArrival(const http1::SocketConn& io, const HostConfig& cfg) {
    // A head that has its blank line is complete or refused, which both
    // hand it to a request: the request parses it, so it is parsed once.
    std::string_view in = io.buffered();
    size_t firstText = in.find_first_not_of("\r\n");
    if (firstText != std::string_view::npos) {
        std::string_view rest = in.substr(firstText);
        if (rest.find("\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos)
            return HeadArrival::complete;
    }
    http1::MessageHead head;
    http1::HeadResult hr = http1::parseRequestHead(io.buffered(), headLimits(cfg), head);
    if (hr.status == http1::HeadStatus::complete) return HeadArrival::complete;
    if (hr.status == http1::HeadStatus::error || io.buffered().size() >= maxHeadBytes(cfg)) return HeadArrival::refused;
    return HeadArrival::incomplete;
}

BrowserConnection::BrowserConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local, const ServeEnv& env)
    : io_(fd), peer_(peer), local_(local), env_(env), cfg_(hostState().config) {
    if (env_.registry) env_.registry->add(fd);
}

BrowserConnection::~BrowserConnection() {
    beginLinger();
    if (env_.registry) env_.registry->remove(io_.fd());
}

void BrowserConnection::open() {
    if (c_) return;
    HostState& hs = hostState();
    // What the host puts there (the record, two addresses, the context)
    // fits the first block; what modules add beyond it goes to standard ones.
    pool_ = makePoolIn(poolRoom_, sizeof poolRoom_);
    c_ = static_cast<conn_rec*>(ap_pcalloc(pool_, sizeof(conn_rec)));
    priv_.io = &io_;
    priv_.cfg = &cfg_;
    c_->pool = pool_;
    c_->server = hs.server;
    c_->base_server = hs.server;
    c_->child_num = env_.childNum;
    c_->local_addr = local_;
    c_->remote_addr = peer_;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &peer_.sin_addr, text, sizeof text);
    c_->remote_ip = ap_pstrdup(pool_, text);
    inet_ntop(AF_INET, &local_.sin_addr, text, sizeof text);
    c_->local_ip = ap_pstrdup(pool_, text);
    c_->ctx = ctxCreate(pool_);
    c_->host = &priv_;
    runNewConnection(c_);
}

void BrowserConnection::beginLinger() {
    if (!c_) return;
    runCloseConnection(c_);
    ap_destroy_pool(pool_);
    c_ = nullptr;
    pool_ = nullptr;
    // Closing with unread input would reset the connection and could
    // destroy the answer before the browser read it: stop sending first
    // (on TLS after close_notify, so that the browser sees a clean end).
    io_.endOutput();
}

AfterServing BrowserConnection::serveArrived(bool headTimedOut) {
    open();
    HeadLease lease;
    http1::MessageHead& head = *lease;
    for (;;) {
        priv_.stopping = env_.stopping && env_.stopping->load();
        http1::HeadResult hr = http1::parseRequestHead(io_.buffered(), headLimits(cfg_), head);
        if (hr.status == http1::HeadStatus::incomplete && io_.buffered().size() >= maxHeadBytes(cfg_)) {
            hr.status = http1::HeadStatus::error;
            hr.httpStatus = HTTP_BAD_REQUEST;
            hr.reason = "request head too large";
        }
        if (hr.status == http1::HeadStatus::incomplete && headTimedOut) {
            hr.status = http1::HeadStatus::error;
            hr.httpStatus = HTTP_REQUEST_TIME_OUT;
            hr.reason = "timed out reading the request head";
        }
        if (hr.status == http1::HeadStatus::incomplete) {
            // The next request may be on its way already; only a head still
            // missing goes back to the event loop, which hears of whatever
            // arrives after the socket was last found empty.
            if (io_.socketDrained()) return AfterServing::awaitHead;
            http1::IoStatus more = io_.readAvailable(maxHeadBytes(cfg_));
            if (more == http1::IoStatus::ok) continue;
            return more == http1::IoStatus::timeout ? AfterServing::awaitHead : AfterServing::close;
        }
        if (hr.status == http1::HeadStatus::error) {
            serveRequest(c_, nullptr, hr.httpStatus, hr.reason);
            return AfterServing::linger;
        }
        io_.consume(hr.consumed);
        if (!serveRequest(c_, &head, 0, nullptr)) return c_->aborted ? AfterServing::close : AfterServing::linger;
        ++c_->keepalives;
        headTimedOut = false;
    }
}

}  // namespace ap13
