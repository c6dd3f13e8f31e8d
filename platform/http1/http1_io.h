// A buffered connection on a socket with bounded waits, shared by the host
// and the sample application server.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http1_tls.h"

namespace http1 {

using Clock = std::chrono::steady_clock;

enum class IoStatus { ok, eof, timeout, error, woken };

Clock::time_point deadlineAfterMs(long ms);

// Frees the read buffers the calling thread keeps for its next requests
// (when a burst is over and its memory goes back to the system).
void releaseSpareBuffers();

// How a connection waits for its descriptor: poll(2)'s result on one fd
// (1 ready, 0 timed out, -1 with errno).  An event-driven host installs one
// that suspends the request instead of the thread; the default polls.
using WaitHook = int (*)(int fd, short events, int timeoutMs);
void setWaitHook(WaitHook hook);  // nullptr restores the default
int waitFd(int fd, short events, int timeoutMs);

class SocketConn {
public:
    explicit SocketConn(int fd);  // takes ownership; switches it to non-blocking
    ~SocketConn();
    SocketConn(const SocketConn&) = delete;
    SocketConn& operator=(const SocketConn&) = delete;

    int fd() const { return fd_; }
    // A descriptor whose readability ends waitReadable with IoStatus::woken
    // (reads and writes inside a request are not interrupted by it).
    void setWakeFd(int fd) { wakeFd_ = fd; }

    // Reads what is available (at least one byte) into the input buffer.
    IoStatus fill(Clock::time_point deadline, size_t maxBuffered = 1 << 20);
    // Reads what has arrived without waiting: ok when bytes were added,
    // timeout when nothing is there yet, eof, or error (also when the buffer
    // already holds maxBuffered bytes).
    IoStatus readAvailable(size_t maxBuffered = 1 << 20);
    // Reads at least one and at most `n` bytes straight into `buf`, waiting
    // until the deadline: for large body pieces, which then cost one copy
    // and one call however small the input buffer's chunk is.  Only while
    // nothing is buffered and the connection is plain (TLS reads go through
    // the session's records).
    bool canReadDirect() const { return start_ == end_ && !tls_; }
    IoStatus readDirect(char* buf, size_t n, Clock::time_point deadline, size_t& got);
    // readDirect without the wait: timeout (and got 0) when nothing is there.
    IoStatus readDirectAvailable(char* buf, size_t n, size_t& got);
    // readDirect for the last piece of a body: what has arrived behind its
    // `n` bytes (the next request) goes into the input buffer in the same
    // call, so that the socket is known to be empty afterwards when it is,
    // and the wait for the next request needs no read that finds nothing.
    IoStatus readDirectThenBuffer(char* buf, size_t n, Clock::time_point deadline, size_t& got);
    // Moves at least one and at most `n` bytes into the pipe `pipeFd`
    // without copying them through the process: what is buffered (written
    // into the pipe) and what has arrived behind it, or else bytes spliced
    // from the socket, waiting for them until the deadline.  The caller
    // hands an empty pipe (a full one would look like an empty socket);
    // only on a plain connection.
    bool canSplice() const { return !tls_; }
    IoStatus spliceInto(int pipeFd, size_t n, Clock::time_point deadline, size_t& got);
    std::string_view buffered() const { return std::string_view(in_.get() + start_, end_ - start_); }
    void consume(size_t n);
    // True when the last read found the socket empty (it returned less than
    // it asked for, or nothing yet): input arriving since then is reported
    // by readiness, so an edge-triggered caller need not read again.
    bool socketDrained() const { return drained_; }
    // Readiness for input was reported and not acted upon.
    void noteInputPending() { drained_ = false; }
    // Gives the input buffer's memory back when nothing is buffered, so that
    // an idle connection costs little more than its descriptor.
    void releaseIdleBuffer();
    // Waits until input is buffered or readable.
    IoStatus waitReadable(Clock::time_point deadline);

    IoStatus writeAll(const char* data, size_t len, Clock::time_point deadline);
    IoStatus writeAll(std::string_view s, Clock::time_point deadline) { return writeAll(s.data(), s.size(), deadline); }
    // Writes the pieces in order with as few system calls as they allow;
    // `parts` is consumed.
    IoStatus writeAllv(iovec* parts, int count, Clock::time_point deadline);
    void shutdownBoth();

    // TLS on this connection, on the side the context is for: every read
    // and write goes through the session once the handshake is done.  False when no
    // session could be made.
    bool startTls(std::shared_ptr<const TlsContext> context);
    const TlsSession* tls() const { return tls_.get(); }
    bool handshakePending() const { return tls_ && !tls_->established(); }
    // One non-blocking step of the handshake: ok once it is done, timeout
    // while it waits for `wanted` (POLLIN or POLLOUT), error when it failed.
    IoStatus continueHandshake(short& wanted);
    // The handshake to its end, waiting at most until the deadline.
    IoStatus completeHandshake(Clock::time_point deadline);
    // Sends close_notify (on TLS) before the connection stops sending;
    // whatever comes afterwards is only drained, never decrypted.
    void endOutput();

private:
    IoStatus waitFor(short events, Clock::time_point deadline, bool wakeable);
    // Repeats `attempt` (a read that does not wait) until it finds data, the
    // end or an error, waiting for input in between until `deadline`.
    template <class Attempt>
    IoStatus readWaiting(Clock::time_point deadline, Attempt attempt);
    // What a plain read that gave no bytes (`result` 0 or -1 with errno)
    // means: eof, error, or timeout when nothing has arrived yet, the
    // socket then known to be empty.
    IoStatus noBytesRead(ssize_t result);
    IoStatus tlsReadAvailable(size_t room);
    IoStatus tlsWrite(const char* data, size_t len, Clock::time_point deadline);
    IoStatus tlsWritev(iovec* parts, int count, Clock::time_point deadline);
    void reserveRoom(size_t room);
    int fd_;
    int wakeFd_ = -1;
    // Input: bytes [start_, end_) of a block of capacity_ bytes.
    std::unique_ptr<char[]> in_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
    bool drained_ = false;
    std::unique_ptr<TlsSession> tls_;
    bool outputEnded_ = false;
    short tlsWants_ = POLLIN;  // what the session's last read waited for
};

}  // namespace http1
