// One browser connection: requests one after the other (keep-alive,
// pipelining).  While it waits for the head of a request, or lingers before
// it is closed, the event loop holds it (no fiber is tied to a browser that
// is slow to send); a fiber serves the requests whose heads have arrived.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ap13_host.h"
#include "ap13_host_config.h"
#include "ap13_request.h"
#include "http1_http_parse.h"
#include "http1_io.h"

namespace ap13 {

// Connections being served by a process, so that a hard stop can cut them.
class ConnectionRegistry {
public:
    void add(int fd);
    void remove(int fd);
    void shutdownAll();

private:
    std::mutex mutex_;
    // By descriptor: a flag per number rather than a node per connection.
    std::vector<bool> fds_;
    bool cut_ = false;
};

struct ServeEnv {
    const std::atomic<bool>* stopping = nullptr;  // the process ends: no keep-alive
    ConnectionRegistry* registry = nullptr;
    int childNum = 0;
};

http1::HeadLimits headLimits(const HostConfig& cfg);
// The most a request head within the limits can take.
size_t maxHeadBytes(const HostConfig& cfg);

enum class HeadArrival { incomplete, complete, refused };

// How far the next request's head has arrived in `io`'s buffer.
HeadArrival headArrival(const http1::SocketConn& io, const HostConfig& cfg);

// What becomes of a connection after a fiber served what had arrived.
enum class AfterServing {
    awaitHead,  // kept alive: the event loop waits for the next request
    linger,     // an answer was sent before closing: drain what still comes
    close,      // the browser has gone, or nothing needs draining
};

class BrowserConnection {
public:
    BrowserConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local, const ServeEnv& env);
    // Runs the modules' close-connection hooks when they saw it open.
    ~BrowserConnection();
    BrowserConnection(const BrowserConnection&) = delete;
    BrowserConnection& operator=(const BrowserConnection&) = delete;

    http1::SocketConn& io() { return io_; }
    int requestsServed() const { return c_ ? c_->keepalives : 0; }

    // Serves every request whose head has arrived; with `headTimedOut` the
    // event loop gave up on an incomplete head, which is answered 408.
    AfterServing serveArrived(bool headTimedOut);
    // Ends the modules' view of the connection and stops sending; what the
    // browser still sends may then be drained.
    void beginLinger();

private:
    void open();

    // The connection record, its two addresses and its context (about 450
    // bytes), with room left for what modules keep with the connection;
    // what goes beyond it takes a standard block.
    static constexpr size_t poolFirstBlock = sizeof(conn_rec) + 640;

    http1::SocketConn io_;
    sockaddr_in peer_;
    sockaddr_in local_;
    ServeEnv env_;
    const HostConfig& cfg_;
    pool* pool_ = nullptr;
    conn_rec* c_ = nullptr;
    ap13_conn_private priv_;
    // The pool lives here, first block included: what a kept-alive
    // connection holds between requests is this one record.
    alignas(16) unsigned char poolRoom_[poolRecordBytes + poolFirstBlock];
};

}  // namespace ap13
