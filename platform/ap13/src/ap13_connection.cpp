#include "ap13_connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ap13_host.h"
#include "ap13_modules.h"
#include "ap13_request.h"

namespace ap13 {

void ConnectionRegistry::add(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.insert(fd);
    if (cut_)
        shutdown(fd, SHUT_RDWR);
}

void ConnectionRegistry::remove(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(fd);
}

void ConnectionRegistry::shutdownAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    for (int fd : fds_)
        shutdown(fd, SHUT_RDWR);
}

namespace {

enum class HeadOutcome { request, refused, quiet };

// Closing with unread input would reset the connection and could destroy
// the answer before the browser read it: stop sending, then read and drop
// what arrives for a moment.
void lingeringClose(int fd)
{
    shutdown(fd, SHUT_WR);
    auto until = deadlineAfterMs(2000);
    char buf[8192];
    size_t drained = 0;
    while (drained < (1u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
    }
}

struct RegistryGuard {
    ConnectionRegistry *registry;
    int fd;
    ~RegistryGuard()
    {
        if (registry)
            registry->remove(fd);
    }
};

HeadOutcome readHead(SocketConn &io, const HostConfig &cfg, MessageHead &head, HeadResult &hr)
{
    HeadLimits limits;
    limits.firstLine = static_cast<size_t>(cfg.limitRequestLine);
    limits.fieldCount = static_cast<size_t>(cfg.limitRequestFields);
    limits.fieldSize = static_cast<size_t>(cfg.limitRequestFieldsize);
    size_t maxHead = limits.firstLine + 16 + limits.fieldCount * (limits.fieldSize + 2) + 2;
    // The whole head must arrive within Timeout of its first byte.
    auto deadline = deadlineAfterMs(cfg.timeout * 1000L);
    for (;;) {
        hr = parseRequestHead(io.buffered(), limits, head);
        if (hr.status == HeadStatus::complete)
            return HeadOutcome::request;
        if (hr.status == HeadStatus::error)
            return HeadOutcome::refused;
        IoStatus st = io.fill(deadline, maxHead);
        if (st == IoStatus::ok)
            continue;
        if (st == IoStatus::timeout && !io.buffered().empty()) {
            hr.status = HeadStatus::error;
            hr.httpStatus = 408;
            hr.reason = "timed out reading the request head";
            return HeadOutcome::refused;
        }
        return HeadOutcome::quiet;
    }
}

}  // namespace

void serveConnection(int fd, const sockaddr_in &peer, const sockaddr_in &local, const ServeEnv &env)
{
    HostState &hs = hostState();
    const HostConfig &cfg = hs.config;
    SocketConn io(fd);
    io.setWakeFd(env.wakeFd);
    if (env.registry)
        env.registry->add(fd);
    RegistryGuard guard{env.registry, fd};
    pool *cp = ap_make_sub_pool(nullptr);
    auto *c = static_cast<conn_rec *>(ap_pcalloc(cp, sizeof(conn_rec)));
    ap13_conn_private priv;
    priv.io = &io;
    priv.cfg = &cfg;
    c->pool = cp;
    c->server = hs.server;
    c->base_server = hs.server;
    c->child_num = env.childNum;
    c->local_addr = local;
    c->remote_addr = peer;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    c->remote_ip = ap_pstrdup(cp, text);
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    c->local_ip = ap_pstrdup(cp, text);
    c->ctx = ctxCreate(cp);
    c->host = &priv;
    runNewConnection(c);
    bool linger = false;
    for (;;) {
        priv.stopping = env.stopping && env.stopping->load();
        if (priv.stopping && c->keepalives > 0)
            break;
        long idleMs = (c->keepalives == 0 ? cfg.timeout : cfg.keepAliveTimeout) * 1000L;
        if (io.waitReadable(deadlineAfterMs(idleMs)) != IoStatus::ok)
            break;
        MessageHead head;
        HeadResult hr;
        HeadOutcome outcome = readHead(io, cfg, head, hr);
        if (outcome == HeadOutcome::quiet)
            break;
        if (outcome == HeadOutcome::refused) {
            serveRequest(c, nullptr, hr.httpStatus, hr.reason);
            linger = true;
            break;
        }
        io.consume(hr.consumed);
        if (!serveRequest(c, &head, 0, nullptr)) {
            linger = !c->aborted;
            break;
        }
        ++c->keepalives;
    }
    runCloseConnection(c);
    ap_destroy_pool(cp);
    if (linger)
        lingeringClose(fd);
}

}  // namespace ap13
