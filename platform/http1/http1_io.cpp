/*
 * Gives a non-blocking socket reads and writes with deadlines: an operation tries its system call
 * first and, when that would block, waits in waitFor and tries again. Input lands in one growable
 * block whose unread part is [start_, end_), and blocks of the standard size circulate through a
 * per-thread spare list. Reads record in drained_ whether the socket was left empty. After
 * startTls, buffered reads and writes go through the TLS session, while the direct and splice
 * paths are for plain connections. endOutput ends the sending side for good.
 */
#include "http1_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http1_spare_counts.h"
#include "http1_spare_list.h"

namespace http1 {

namespace {

// What one read asks for: large enough that a head, or a good part of a
// body, comes in one system call.
constexpr size_t readChunk = 16384;

int pollOne(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    int n;
    do {
        n = poll(&pfd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::atomic<WaitHook> waitHook{nullptr};

// Read buffers of readChunk bytes that idle or closed connections gave
// back, kept per thread for the next head: a kept-alive connection gives its
// buffer back after every answer, and taking it again from the heap would
// cost a large allocation and a free per request.  As many are kept as a
// loop has requests under way, until the burst is over, so that idle
// connections hold no buffers.
thread_local SpareList<std::unique_ptr<char[]>, keptPerThread> spareBuffers;

std::unique_ptr<char[]> takeReadChunk() {
    auto buffer = spareBuffers.take();
    return buffer ? std::move(buffer) : std::unique_ptr<char[]>(new char[readChunk]);
}

// Rounds down, so less than a millisecond left counts as expired. Very distant deadlines are cut
// to INT_MAX, and waitFor computes the rest again on its next round.
int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// The list is thread_local, so other threads' buffers are untouched and each thread has to call
// this for itself.
void releaseSpareBuffers() { spareBuffers.clear(); }

// The release store pairs with the acquire load in waitFd: a thread that sees the new hook also
// sees what was set up before it was installed.
void setWaitHook(WaitHook hook) { waitHook.store(hook, std::memory_order_release); }

int waitFd(int fd, short events, int timeoutMs) {
    WaitHook hook = waitHook.load(std::memory_order_acquire);
    return hook ? hook(fd, events, timeoutMs) : pollOne(fd, events, timeoutMs);
}

Clock::time_point deadlineAfterMs(long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

SocketConn::SocketConn(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL, 0);
    // The retry loops depend on EAGAIN; on a blocking socket a read would sit in the kernel past
    // its deadline.
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketConn::~SocketConn() {
    if (fd_ >= 0) close(fd_);
    // Only blocks of exactly readChunk bytes may join the list, because takeReadChunk hands them
    // out as that size without checking. A grown block is freed with in_.
    if (capacity_ == readChunk) spareBuffers.give(std::move(in_));
}

void SocketConn::consume(size_t n) {
    start_ += n;
    // Going back to 0 once all is read lets the next read use the whole block without moving
    // anything. An `n` beyond the buffered bytes just empties the buffer.
    if (start_ >= end_) start_ = end_ = 0;
}

void SocketConn::releaseIdleBuffer() {
    if (start_ < end_) return;
    if (capacity_ == readChunk) spareBuffers.give(std::move(in_));
    // Frees a grown block that the spare list did not take. With capacity_ at 0, reserveRoom
    // fetches a new block at the next read.
    in_.reset();
    capacity_ = start_ = end_ = 0;
}

// Room for `room` more bytes behind the buffered ones.
void SocketConn::reserveRoom(size_t room) {
    if (capacity_ - end_ >= room) return;
    size_t held = end_ - start_;
    // Moving the unread bytes to the front is tried before growing. With capacity 16384, start_
    // 10000 and end_ 12000, a room of 8000 does not fit behind, but 16384 - 2000 does hold it. The
    // ranges may overlap, hence memmove.
    if (start_ > 0 && capacity_ - held >= room) {
        std::memmove(in_.get(), in_.get() + start_, held);
    } else {
        // Doubles until both parts fit: 10000 bytes held and a room of 16384 need 26384, so a
        // block of 16384 grows to 32768.
        size_t grown = capacity_ ? capacity_ : readChunk;
        while (grown < held + room) grown *= 2;
        std::unique_ptr<char[]> bigger(grown == readChunk ? takeReadChunk() : std::unique_ptr<char[]>(new char[grown]));
        if (held) std::memcpy(bigger.get(), in_.get() + start_, held);
        in_ = std::move(bigger);
        capacity_ = grown;
    }
    // The unread bytes now start at the front of the block, so a view taken from buffered() before
    // this call must not be used any more.
    start_ = 0;
    end_ = held;
}

IoStatus SocketConn::waitFor(short events, Clock::time_point deadline, bool wakeable) {
    for (;;) {
        int left = millisLeft(deadline);
        // An expired deadline ends the wait without a poll, even if the descriptor happens to be
        // ready.
        if (left <= 0) return IoStatus::timeout;
        int n;
        if (wakeable && wakeFd_ >= 0) {
            pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
            // Waits at most a second at a time; a poll that finds nothing goes round again, and
            // the deadline is judged at the top. This branch polls by itself and does not go
            // through the wait hook.
            n = poll(fds, 2, left > 1000 ? 1000 : left);
            if (n < 0 && errno == EINTR) continue;
            // Tested before the socket, so a wake-up wins when both are ready.
            if (n > 0 && (fds[1].revents & POLLIN)) return IoStatus::woken;
            // Any event counts, hang-ups and errors too: the read that follows then reports what
            // happened.
            if (n > 0 && fds[0].revents) return IoStatus::ok;
        } else {
            n = waitFd(fd_, events, left);
            if (n > 0) return IoStatus::ok;
        }
        if (n < 0) return IoStatus::error;
    }
}

IoStatus SocketConn::waitReadable(Clock::time_point deadline) {
    if (start_ < end_) return IoStatus::ok;
    // Bytes the session already holds would not make the descriptor readable, so polling for them
    // could last until the deadline.
    if (tls_ && tls_->hasPending()) return IoStatus::ok;
    return waitFor(POLLIN, deadline, true);
}

// Must run directly after the failed call, while errno is still its own. The timeout returned here
// means "nothing yet", not that a deadline has passed.
IoStatus SocketConn::noBytesRead(ssize_t result) {
    drained_ = false;
    if (result == 0) return IoStatus::eof;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::error;
    drained_ = true;
    return IoStatus::timeout;
}

IoStatus SocketConn::readAvailable(size_t maxBuffered) {
    size_t held = end_ - start_;
    // Also keeps `room` above 0: a recv of zero bytes returns 0 and would be taken for the end of
    // the stream.
    if (held >= maxBuffered) return IoStatus::error;
    size_t room = maxBuffered - held;
    if (room > readChunk) room = readChunk;
    // Straight into the buffer: no copy through the stack.
    reserveRoom(room);
    if (tls_ && !outputEnded_) return tlsReadAvailable(room);
    for (;;) {
        ssize_t n = recv(fd_, in_.get() + end_, room, 0);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            // Asked for 16384 and given 500, the socket is empty; given all 16384, more may be
            // waiting.
            drained_ = static_cast<size_t>(n) < room;
            return IoStatus::ok;
        }
        if (n < 0 && errno == EINTR) continue;
        return noBytesRead(n);
    }
}

IoStatus SocketConn::readDirectAvailable(char* buf, size_t n, size_t& got) {
    got = 0;
    for (;;) {
        ssize_t r = recv(fd_, buf, n, 0);
        if (r > 0) {
            got = static_cast<size_t>(r);
            drained_ = got < n;
            return IoStatus::ok;
        }
        if (r < 0 && errno == EINTR) continue;
        return noBytesRead(r);
    }
}

// A timeout from `attempt` means it would block and leads to a wait; one from waitFor means the
// deadline has passed and is returned. As the attempt comes first, data already there is delivered
// even after the deadline. A TLS read may have to wait for POLLOUT, hence tlsWants_.
template <class Attempt>
IoStatus SocketConn::readWaiting(Clock::time_point deadline, Attempt attempt) {
    for (;;) {
        IoStatus s = attempt();
        if (s != IoStatus::timeout) return s;
        IoStatus w = waitFor(tls_ ? tlsWants_ : POLLIN, deadline, false);
        if (w != IoStatus::ok) return w;
    }
}

IoStatus SocketConn::readDirectThenBuffer(char* buf, size_t n, Clock::time_point deadline, size_t& got) {
    got = 0;
    // Must come before the read, since the second piece of the iovec is the free space behind
    // end_.
    reserveRoom(readChunk);
    return readWaiting(deadline, [&] {
        for (;;) {
            iovec parts[2] = {{buf, n}, {in_.get() + end_, capacity_ - end_}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            ssize_t r = recvmsg(fd_, &message, 0);
            if (r > 0) {
                const auto total = static_cast<size_t>(r);
                // With n = 1000 and 1300 bytes received, the caller gets 1000 and the other 300
                // extend the input buffer.
                got = total < n ? total : n;
                end_ += total - got;
                drained_ = total < n + parts[1].iov_len;
                return IoStatus::ok;
            }
            if (r < 0 && errno == EINTR) continue;
            return noBytesRead(r);
        }
    });
}

IoStatus SocketConn::readDirect(char* buf, size_t n, Clock::time_point deadline, size_t& got) {
    return readWaiting(deadline, [&] { return readDirectAvailable(buf, n, got); });
}

IoStatus SocketConn::spliceInto(int pipeFd, size_t n, Clock::time_point deadline, size_t& got) {
    got = 0;
    if (!canSplice() || n == 0) return IoStatus::error;
    if (start_ < end_) {
        // Buffered bytes arrived first, so they have to enter the pipe before anything is spliced
        // from the socket.
        const size_t take = std::min(n, end_ - start_);
        for (;;) {
            ssize_t w = write(pipeFd, in_.get() + start_, take);
            if (w > 0) {
                got = static_cast<size_t>(w);
                consume(got);
                // What has arrived behind the buffered bytes joins them
                // without a wait: one piece for the caller to pass on, not
                // a small and a large one.
                if (got == take && got < n) {
                    ssize_t r = splice(fd_, nullptr, pipeFd, nullptr, n - got, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                    if (r > 0) {
                        got += static_cast<size_t>(r);
                        drained_ = false;
                    }
                }
                return IoStatus::ok;
            }
            if (w < 0 && errno == EINTR) continue;
            return IoStatus::error;
        }
    }
    return readWaiting(deadline, [&] {
        for (;;) {
            ssize_t r = splice(fd_, nullptr, pipeFd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (r > 0) {
                got = static_cast<size_t>(r);
                // A short splice may mean a full pipe as well as an empty
                // socket: the next wait reads first.
                drained_ = false;
                return IoStatus::ok;
            }
            if (r < 0 && errno == EINTR) continue;
            return noBytesRead(r);
        }
    });
}

IoStatus SocketConn::fill(Clock::time_point deadline, size_t maxBuffered) {
    return readWaiting(deadline, [&] { return readAvailable(maxBuffered); });
}

IoStatus SocketConn::writeAll(const char* data, size_t len, Clock::time_point deadline) {
    // iovec has no const form. writeAllv changes this local piece's pointer and length, not the
    // bytes behind it.
    iovec part{const_cast<char*>(data), len};
    return writeAllv(&part, 1, deadline);
}

IoStatus SocketConn::writeAllv(iovec* parts, int count, Clock::time_point deadline) {
    while (count > 0 && parts->iov_len == 0) ++parts, --count;
    if (tls_) return outputEnded_ ? IoStatus::error : tlsWritev(parts, count, deadline);
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that could end the process.
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            size_t sent = static_cast<size_t>(n);
            // With pieces of 100 and 500 bytes and 250 sent, the first is dropped and the second
            // goes on at offset 150 with 350 left. The >= also drops empty pieces in between.
            while (count > 0 && sent >= parts->iov_len) {
                sent -= parts->iov_len;
                ++parts, --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
                parts->iov_len -= sent;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A wake-up does not stop a write: the answer in progress is finished.
            IoStatus w = waitFor(POLLOUT, deadline, false);
            if (w != IoStatus::ok) return w;
            continue;
        }
        return IoStatus::error;
    }
    return IoStatus::ok;
}

bool SocketConn::startTls(std::shared_ptr<const TlsContext> context) {
    // tls_ stays set even when the session is not valid, so a failed start does not turn the
    // connection back into a plain one.
    tls_ = std::make_unique<TlsSession>(std::move(context), fd_);
    return tls_->valid();
}

// `wanted` is written only along with a timeout. A plain connection has no handshake and is done
// at once.
IoStatus SocketConn::continueHandshake(short& wanted) {
    if (!tls_) return IoStatus::ok;
    switch (tls_->handshake()) {
        case TlsStep::done:
            return IoStatus::ok;
        case TlsStep::wantRead:
            wanted = POLLIN;
            return IoStatus::timeout;
        case TlsStep::wantWrite:
            wanted = POLLOUT;
            return IoStatus::timeout;
        default:
            return IoStatus::error;
    }
}

IoStatus SocketConn::completeHandshake(Clock::time_point deadline) {
    for (;;) {
        short wanted = POLLIN;
        IoStatus s = continueHandshake(wanted);
        if (s != IoStatus::timeout) return s;
        IoStatus w = waitFor(wanted, deadline, false);
        if (w != IoStatus::ok) return w;
    }
}

// A TLS record may carry less than was asked for while more waits in the
// socket: only a read that found nothing tells that the socket is empty.
IoStatus SocketConn::tlsReadAvailable(size_t room) {
    TlsStep step;
    size_t n = tls_->read(in_.get() + end_, room, step);
    if (n > 0) {
        end_ += n;
        drained_ = false;
        return IoStatus::ok;
    }
    drained_ = false;
    switch (step) {
        case TlsStep::wantRead:
        case TlsStep::wantWrite:
            // Kept for readWaiting, which sees only the timeout and needs to know which event lets
            // the session go on.
            tlsWants_ = step == TlsStep::wantRead ? POLLIN : POLLOUT;
            drained_ = true;
            return IoStatus::timeout;
        case TlsStep::closed:
            return IoStatus::eof;
        default:
            return IoStatus::error;
    }
}

IoStatus SocketConn::tlsWrite(const char* data, size_t len, Clock::time_point deadline) {
    while (len > 0) {
        TlsStep step;
        size_t n = tls_->write(data, len, step);
        data += n;
        len -= n;
        // Progress is followed by another write at once. A wait comes only after n = 0, so the
        // same pointer and length are then offered again.
        if (n > 0) continue;
        if (step != TlsStep::wantRead && step != TlsStep::wantWrite) return IoStatus::error;
        IoStatus w = waitFor(step == TlsStep::wantRead ? POLLIN : POLLOUT, deadline, false);
        if (w != IoStatus::ok) return w;
    }
    return IoStatus::ok;
}

// Small pieces (an answer's head, a chunk's framing) are gathered into
// full records: one record per piece would multiply the overhead.
IoStatus SocketConn::tlsWritev(iovec* parts, int count, Clock::time_point deadline) {
    constexpr size_t recordBytes = 16384;
    std::string batch;
    for (int i = 0; i < count; ++i) {
        const char* data = static_cast<const char*>(parts[i].iov_base);
        size_t len = parts[i].iov_len;
        // Pieces of 200 and 16000 bytes share a batch of 16200; a further 500 would make 16700, so
        // the batch is sent first and the 500 start a new one.
        if (batch.size() + len > recordBytes && !batch.empty()) {
            IoStatus s = tlsWrite(batch.data(), batch.size(), deadline);
            if (s != IoStatus::ok) return s;
            batch.clear();
        }
        // Sent without a copy. Any batch was flushed just above, because its size plus this length
        // exceeds recordBytes, so the order of the pieces holds.
        if (len >= recordBytes) {
            IoStatus s = tlsWrite(data, len, deadline);
            if (s != IoStatus::ok) return s;
        } else {
            if (batch.empty()) batch.reserve(recordBytes);
            batch.append(data, len);
        }
        // Marks the piece as taken, though its bytes may still wait in the batch for a later flush
        // or the final write.
        parts[i].iov_len = 0;
    }
    return batch.empty() ? IoStatus::ok : tlsWrite(batch.data(), batch.size(), deadline);
}

void SocketConn::endOutput() {
    // Has to precede the shutdown, after which the socket can send nothing more. outputEnded_ then
    // makes readAvailable bypass the session and writeAllv refuse on TLS.
    if (tls_) tls_->sendCloseNotify();
    outputEnded_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Stops both directions but leaves the descriptor open; the destructor closes it, so its number is
// not reused while this object still holds it.
void SocketConn::shutdownBoth() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace http1
